// The group lists (LIST, NEWGROUPS), group selection with automatic creation
// (GROUP) and the number list of a group (LISTGROUP).
//
// A caller sees one numbering of a group everywhere: callers with
// IsLocalHeader the header numbers of the group's header file, all others the
// article numbers of the stored articles.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/access.h"
#include "server/deliver.h"
#include "store/groups.h"
#include "store/xover.h"

namespace {

// Numbers listed per pass of LISTGROUP over the header file.
constexpr long kListBatch = 5000;

void Reply(int slot, std::string_view text) { cOut(slot, sId[slot], text); }

// Group names a caller may create: small letters, digits and "+-_."
// (AddNewGroup refuses the rest of the unsafe forms). Capitals are refused:
// the table keeps names in small letters, so the group made would not be the
// one asked for and the next GROUP of the same name would fail.
bool CreatableName(std::string_view name) {
  if (name.size() < 3 || name.size() > kGroupNameMax) return false;
  for (char c : name)
    if (!std::islower((unsigned char)c) && !std::isdigit((unsigned char)c) && c != '.' && c != '+' && c != '-' &&
        c != '_')
      return false;
  return true;
}

void ActiveLine(int slot, int g, std::string& out) {
  char line[64];
  if (IsLocalHeader(slot))
    std::snprintf(line, sizeof line, " %ld %ld y\r\n", grp_headmax[g], grp_headmin[g]);
  else
    std::snprintf(line, sizeof line, " %ld %ld y\r\n", grp_max[g], grp_min[g]);
  out.append(grp_name[g]).append(line);
  if (iDsp) print(".");
}

bool NewEnough(int g, long date, long time) {
  return grp_crdate[g] > date || (grp_crdate[g] == date && grp_crtime[g] >= time);
}

// kind 0 active lines, 1 newsgroups lines (name TAB description).
void AddGroupLine(int slot, int g, int kind, std::string& out) {
  if (kind == 0)
    ActiveLine(slot, g, out);
  else
    out.append(grp_name[g]).append("\t\r\n");
}

// The list lines for LIST ACTIVE/NEWSGROUPS and NEWGROUPS, appended to `out`
// (which holds the status line). 0, or 1 when a restricted caller's list is
// missing.
int SendGroupList(int slot, std::string& out, long date, long time, int kind, std::string_view pattern) {
  auto wanted = [&](int g) {
    return NewEnough(g, date, time) && (pattern.empty() || plat::WildMatch(pattern, grp_name[g]));
  };
  int rc = 0;
  if (sPermission[slot] & kPermRestricted) {
    char name[40];
    std::snprintf(name, sizeof name, "multi%u.gtx", unsigned(sPermission[slot] >> 16));
    std::string path = plat::PathIn(plat::Dir::Jobs, name);
    if (iDsp) print("(%d) Sending special GroupList(#%u) ", slot, unsigned(sPermission[slot] >> 16));
    std::string text;
    if (!plat::ReadFile(path, text)) {
      eprint("Special grouplist not available (%s)\r\n", path.c_str());
      rc = 1;
    } else {
      for (std::string& l : plat::SplitLines(text)) {
        if (l.size() > 1023) l.resize(1023);
        if (l.empty() || l[0] == ';' || l[0] == ' ') continue;
        int g = GetGroupNumber(l);
        if (g == 0) {
          eprint("Non existing group in external grouplist (%s)\r\n", l.c_str());
          continue;
        }
        if (wanted(g)) AddGroupLine(slot, g, kind, out);
      }
    }
  } else {
    if (iDsp) print("(%d) Sending GroupList ", slot);
    for (int g = 1; g <= group_anz; ++g)
      if (wanted(g) && GroupAllowed(slot, g)) AddGroupLine(slot, g, kind, out);
  }
  out += ".\r\n";
  Reply(slot, out);
  return rc;
}

// Leading number of `s` and the rest after it.
long Number(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::string digits;
  while (!s.empty() && std::isdigit((unsigned char)s.front())) {
    digits += s.front();
    s.remove_prefix(1);
  }
  return std::strtol(digits.c_str(), nullptr, 10);
}

// Creates `name` from the template group "local.autocreate"; its number or 0.
int AutoCreate(const std::string& name) {
  if (maxgroups() < group_anz + 10) {
    eprint("GroupAutoCreate(%s): Grouplist full - Group not created.\r\n", name.c_str());
    return 0;
  }
  int t = GetGroupNumber("local.autocreate");
  if (t == 0) {
    eprint("GroupAutoCreate(%s): Cannot find local.autocreate.\r\n", name.c_str());
    return 0;
  }
  if (AddNewGroup(name.c_str(), grp_visible[t], grp_autoload[t], grp_usenet[t]) != 0) {
    eprint("GroupAutoCreate(%s): Cannot create group.\r\n", name.c_str());
    return 0;
  }
  std::string lower = name;
  for (char& c : lower) c = char(std::tolower((unsigned char)c));
  int g = GetGroupNumber(lower);
  t = GetGroupNumber("local.autocreate");  // the new entry may have moved it
  if (g == 0 || t == 0) return 0;
  GroupDataCopy(t, g);
  GroupOptionsRead(t);
  GroupOptionsWrite(g);
  if (GroupDataWrite(g) != 0) {
    eprint("GroupAutoCreate(%s): GroupDataWrite failed.\r\n", name.c_str());
    DeleteGroup(grp_name[g].c_str());
    return 0;
  }
  return g;
}

}  // namespace

bool GroupAllowed(int slot, int g) {
  if (g < 1 || g > group_anz) return false;
  if ((sPermission[slot] & kPermRestricted) && AccessGroupForbidden(slot, grp_name[g].c_str())) return false;
  if (IsLocalIp(slot)) return true;
  if (grp_name[g].find('.') == std::string::npos) return false;
  if (grp_friends[g] && !sFriend[slot]) return false;
  return grp_visible[g] != 0;
}

void NntpList(int slot, const NntpLine& l) {
  std::string_view args = l.args;
  std::string key, pattern;
  size_t sp = args.find_first_of(" \t");
  key.assign(args.substr(0, sp));
  for (char& c : key) c = char(std::tolower((unsigned char)c));
  if (sp != std::string_view::npos) {
    std::string_view rest = args.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    pattern.assign(rest);
  }
  if (key == "overview.fmt") {
    Reply(slot,
          "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
          "References:\r\n:bytes\r\n:lines\r\n.\r\n");
    return;
  }
  int kind;
  if (key.empty() || key == "active")
    kind = 0;
  else if (key == "newsgroups")
    kind = 1;
  else {
    Reply(slot, "503 list keyword not supported (" + key + ")\r\n");
    return;
  }
  print("List: Send GroupList\r\n");
  std::string out = kind == 0 ? "215 list of newsgroups follows\r\n" : "215 descriptions follow\r\n";
  SendGroupList(slot, out, 0, 0, kind, pattern);
}

void NntpNewgroups(int slot, const NntpLine& l) {
  std::string_view rest = l.args;
  long date = Number(rest);
  long time = Number(rest);
  // Creation dates count years from 2000 (yymmdd). The four-digit year form
  // is moved there; a two-digit year above the current one is of the last
  // century (RFC 3977), so it lies before every creation date.
  if (date >= 1000000) {
    date -= 20000000;
  } else {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    if (date / 10000 > (t.tm_year + 1900) % 100) date -= 1000000;
  }
  print("List: Send new Groups (%06ld - %06ld)\r\n", date, time);
  std::string out = "231 list of new newsgroups follows\r\n";
  SendGroupList(slot, out, date, time, 0, {});
}

void NntpGroup(int slot, const NntpLine& l) {
  std::string name(l.args);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (aDsp) print("Group-Select: %s\r\n", name.c_str());
  int g = GetGroupNumber(name);
  if (g == 0 && group_autocreate > 0 && (IsLocalIp(slot) || sAuth[slot]) && CreatableName(name)) {
    g = AutoCreate(name);
    if (g == 0) {
      Reply(slot, "411 no such group (" + name + ")\r\n");
      return;
    }
  }
  if (g == 0 || !GroupAllowed(slot, g)) {
    Reply(slot, "411 no such group (" + name + ")\r\n");
    return;
  }
  sGroup[slot] = grp_name[g];
  sPointer[slot] = 0;
  char reply[400];
  const char* gname = grp_name[g].c_str();
  if (!IsLocalHeader(slot))
    std::snprintf(reply, sizeof reply, "211 %ld %ld %ld %.200s group selected\r\n", grp_anz[g], grp_min[g], grp_max[g],
                  gname);
  else if (grp_headmax[g] < 0)
    std::snprintf(reply, sizeof reply, "211 0 2 1 %.200s group selected (empty all headers)\r\n", gname);
  else
    std::snprintf(reply, sizeof reply, "211 %ld %ld %ld %.200s group selected (all headers)\r\n", grp_headanz[g],
                  grp_headmin[g], grp_headmax[g], gname);
  Reply(slot, reply);
}

// LISTGROUP [group]: selects the group (as GROUP does) and lists the
// numbers of the caller's numbering that exist.
void NntpListgroup(int slot, const NntpLine& l) {
  std::string_view args = l.args;
  std::string name(args.substr(0, args.find_first_of(" \t")));
  int g;
  if (!name.empty()) {
    g = GetGroupNumber(name);
    if (g == 0 || !GroupAllowed(slot, g)) {
      Reply(slot, "411 no such group (" + name + ")\r\n");
      return;
    }
    sGroup[slot] = grp_name[g];
  } else {
    if (sGroup[slot].empty() || sGroup[slot] == "<>") {
      Reply(slot, "412 Not currently in newsgroup\r\n");
      return;
    }
    g = GetGroupNumber(sGroup[slot]);
    if (g == 0) {
      Reply(slot, "412 no newsgroup selected\r\n");
      return;
    }
  }
  std::string out;
  char line[400];
  long first = 0;
  if (IsLocalHeader(slot)) {
    long lo = grp_headmax[g] < 0 ? 2 : grp_headmin[g], hi = grp_headmax[g] < 0 ? 1 : grp_headmax[g];
    std::snprintf(line, sizeof line, "211 %ld %ld %ld %.200s list of article numbers follow\r\n",
                  grp_headmax[g] < 0 ? 0 : grp_headanz[g], lo, hi, grp_name[g].c_str());
    out = line;
    std::string lines;
    for (long a = lo; a <= hi; a += kListBatch) {
      lines.clear();
      XoverLocal(grp_name[g], a, std::min(hi, a + kListBatch - 1), lines);
      for (size_t pos = 0; pos < lines.size();) {
        size_t nl = lines.find('\n', pos);
        if (nl == std::string::npos) nl = lines.size();
        long n = std::isdigit((unsigned char)lines[pos]) ? std::strtol(lines.c_str() + pos, nullptr, 10) : 0;
        if (n > 0) {
          if (first == 0) first = n;
          out += std::to_string(n) + "\r\n";
        }
        pos = nl + 1;
      }
    }
  } else {
    std::snprintf(line, sizeof line, "211 %ld %ld %ld %.200s list of article numbers follow\r\n", grp_anz[g],
                  grp_min[g], grp_max[g], grp_name[g].c_str());
    out = line;
    std::string text;
    if (plat::ReadFile(GroupFile(grp_name[g], "!index.txt"), text))
      for (const std::string& il : plat::SplitLines(text)) {
        if (il.empty() || il[0] == '*') continue;
        long n = std::strtol(il.c_str(), nullptr, 10);
        if (n < grp_min[g] || n > grp_max[g]) continue;
        if (first == 0) first = n;
        out += std::to_string(n) + "\r\n";
      }
  }
  out += ".\r\n";
  sPointer[slot] = first;
  Reply(slot, out);
}
