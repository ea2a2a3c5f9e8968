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
#include <limits>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/deliver.h"
#include "store/article_files.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/headers/subscribe.h"
#include "upstream/sessions/hosts.h"

namespace {

// Numbers listed per pass of LISTGROUP over the header file.
constexpr long kListBatch = 5000;

void Reply(int slot, std::string_view text) { cOut(slot, cs[slot].sId, text); }

void ActiveLine(int slot, int g, std::string& out) {
  char line[64];
  if (IsLocalHeader(slot))
    std::snprintf(line, sizeof line, " %ld %ld y\r\n", grp[g].grp_headmax, grp[g].grp_headmin);
  else
    std::snprintf(line, sizeof line, " %ld %ld y\r\n", grp[g].grp_max, grp[g].grp_min);
  out.append(grp[g].grp_name).append(line);
  if (iDsp) print(".");
}

bool NewEnough(int g, long date, long time) {
  return grp[g].grp_crdate > date || (grp[g].grp_crdate == date && grp[g].grp_crtime >= time);
}

// kind 0 active lines, 1 newsgroups lines (name TAB description).
void AddGroupLine(int slot, int g, int kind, std::string& out) {
  if (kind == 0)
    ActiveLine(slot, g, out);
  else
    out.append(grp[g].grp_name).append("\t\r\n");
}

// The list lines for LIST ACTIVE/NEWSGROUPS and NEWGROUPS, appended to `out`
// (which holds the status line). 0, or 1 when a restricted caller's list is
// missing.
int SendGroupList(int slot, std::string& out, long date, long time, int kind, std::string_view pattern) {
  auto wanted = [&](int g) {
    return NewEnough(g, date, time) && (pattern.empty() || plat::WildMatch(pattern, grp[g].grp_name));
  };
  int rc = 0;
  if (cs[slot].sPermission & kPermRestricted) {
    std::string path = HostFilePath(long(cs[slot].sPermission >> 16), "gtx");
    if (iDsp) print("(%d) Sending special GroupList(#%u) ", slot, unsigned(cs[slot].sPermission >> 16));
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

}  // namespace

bool GroupAllowed(int slot, int g) {
  if (g < 1 || g > group_anz) return false;
  if ((cs[slot].sPermission & kPermRestricted) && AccessGroupForbidden(slot, grp[g].grp_name.c_str())) return false;
  if (IsLocalIp(slot)) return true;
  if (grp[g].grp_name.find('.') == std::string::npos) return false;
  if (grp[g].grp_friends && !cs[slot].sFriend) return false;
  return grp[g].grp_visible != 0;
}

void GroupMarks(int slot, int g, long& low, long& high) {
  if (!IsLocalHeader(slot)) {
    low = grp[g].grp_min;
    high = grp[g].grp_max;
  } else if (grp[g].grp_headmax < 0) {
    low = 2;
    high = 1;
  } else {
    low = grp[g].grp_headmin;
    high = grp[g].grp_headmax;
  }
}

long FirstArticle(int slot, int g) {
  long low, high;
  GroupMarks(slot, g, low, high);
  long count = IsLocalHeader(slot) ? grp[g].grp_headanz : grp[g].grp_anz;
  return count > 0 && low >= 1 && low <= high ? low : 0;
}

bool ParseArticleNumber(std::string_view text, long& number) {
  if (text.empty() || text.size() > 16) return false;
  number = 0;
  for (char c : text) {
    if (!std::isdigit((unsigned char)c)) return false;
    number = number * 10 + (c - '0');
  }
  return true;
}

bool MsgIdArgument(std::string_view text) {
  if (text.size() < 3 || text.size() > 250 || text.front() != '<' || text.back() != '>') return false;
  for (char c : text.substr(1, text.size() - 2))
    if ((unsigned char)c < 0x21 || (unsigned char)c > 0x7E || c == '>') return false;
  return true;
}

bool ParseRange(std::string_view text, long& first, long& last) {
  size_t dash = text.find('-');
  if (!ParseArticleNumber(text.substr(0, dash), first)) return false;
  if (dash == std::string_view::npos) {
    last = first;
    return true;
  }
  std::string_view rest = text.substr(dash + 1);
  if (rest.empty()) {
    last = std::numeric_limits<long>::max();
    return true;
  }
  return ParseArticleNumber(rest, last);
}

namespace {

// LIST keywords of RFC 3977 and RFC 6048 that this server keeps no data for.
bool KnownListKeyword(std::string_view key) {
  for (std::string_view k :
       {"active.times", "distrib.pats", "headers", "counts", "distributions", "moderators", "motd", "subscriptions"})
    if (key == k) return true;
  return false;
}

}  // namespace

void NntpList(int slot, const NntpLine& l) {
  std::string_view args = l.args;
  std::string key, pattern;
  size_t sp = args.find_first_of(" \t");
  key = plat::AsciiLower(args.substr(0, sp));
  if (sp != std::string_view::npos) {
    std::string_view rest = args.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    pattern.assign(rest);
  }
  if (key == "overview.fmt") {
    if (!pattern.empty()) {
      Reply(slot, "501 Syntax error in LIST OVERVIEW.FMT\r\n");
      return;
    }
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
  else if (KnownListKeyword(key)) {
    // RFC 3977: a keyword known but not kept here is 503, an unknown one 501.
    Reply(slot, "503 list keyword not supported (" + NntpEcho(key) + ")\r\n");
    return;
  } else {
    Reply(slot, "501 list keyword not recognized (" + NntpEcho(key) + ")\r\n");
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
  if (name.empty()) {
    Reply(slot, "501 Syntax error in GROUP command\r\n");
    return;
  }
  if (aDsp) print("Group-Select: %s\r\n", NntpEcho(name).c_str());
  int g = GetGroupNumber(name);
  if (g == 0 && group_autocreate > 0 && (IsLocalIp(slot) || cs[slot].sAuth) && CreatableGroupName(name)) {
    // A group a provider lists (in its group list on file) is subscribed
    // there too, so that the next download fetches it.
    g = Subscribe(name, 0, false).group;
    if (g == 0) g = GroupAutoCreate(name);
    if (g == 0) {
      Reply(slot, "411 no such group (" + NntpEcho(name) + ")\r\n");
      return;
    }
  }
  if (g == 0 || !GroupAllowed(slot, g)) {
    Reply(slot, "411 no such group (" + NntpEcho(name) + ")\r\n");
    return;
  }
  cs[slot].sGroup = grp[g].grp_name;
  // RFC 3977: the first article of the group becomes the current one.
  cs[slot].sPointer = FirstArticle(slot, g);
  char reply[400];
  const char* gname = grp[g].grp_name.c_str();
  if (!IsLocalHeader(slot))
    std::snprintf(reply, sizeof reply, "211 %ld %ld %ld %.200s group selected\r\n", grp[g].grp_anz, grp[g].grp_min,
                  grp[g].grp_max, gname);
  else if (grp[g].grp_headmax < 0)
    std::snprintf(reply, sizeof reply, "211 0 2 1 %.200s group selected (empty all headers)\r\n", gname);
  else
    std::snprintf(reply, sizeof reply, "211 %ld %ld %ld %.200s group selected (all headers)\r\n", grp[g].grp_headanz,
                  grp[g].grp_headmin, grp[g].grp_headmax, gname);
  Reply(slot, reply);
}

// LISTGROUP [group [range]]: selects the group (as GROUP does) and lists the
// numbers of the caller's numbering that exist within the range.
void NntpListgroup(int slot, const NntpLine& l) {
  std::string_view args = l.args;
  while (!args.empty() && (args.back() == ' ' || args.back() == '\t')) args.remove_suffix(1);
  size_t sp = args.find_first_of(" \t");
  std::string name(args.substr(0, sp));
  std::string_view range;
  if (sp != std::string_view::npos) range = args.substr(args.find_first_not_of(" \t", sp));
  long first = 1, last = std::numeric_limits<long>::max();
  if (!range.empty() && (range.find_first_of(" \t") != std::string_view::npos || !ParseRange(range, first, last))) {
    Reply(slot, "501 Syntax error in LISTGROUP command\r\n");
    return;
  }
  int g;
  if (!name.empty()) {
    g = GetGroupNumber(name);
    if (g == 0 || !GroupAllowed(slot, g)) {
      Reply(slot, "411 no such group (" + NntpEcho(name) + ")\r\n");
      return;
    }
    cs[slot].sGroup = grp[g].grp_name;
  } else {
    if (cs[slot].sGroup.empty() || cs[slot].sGroup == "<>") {
      Reply(slot, "412 Not currently in newsgroup\r\n");
      return;
    }
    g = GetGroupNumber(cs[slot].sGroup);
    if (g == 0) {
      Reply(slot, "412 no newsgroup selected\r\n");
      return;
    }
  }
  long low, high;
  GroupMarks(slot, g, low, high);
  long count = IsLocalHeader(slot) ? (grp[g].grp_headmax < 0 ? 0 : grp[g].grp_headanz) : grp[g].grp_anz;
  char line[400];
  std::snprintf(line, sizeof line, "211 %ld %ld %ld %.200s list of article numbers follow\r\n", count, low, high,
                grp[g].grp_name.c_str());
  std::string out = line;
  // Only numbers that can exist are looked at.
  first = std::max(first, low);
  last = std::min(last, high);
  if (IsLocalHeader(slot)) {
    std::string lines;
    for (long a = first; a <= last; a += kListBatch) {
      lines.clear();
      XoverLocal(grp[g].grp_name, a, std::min(last, a + kListBatch - 1), lines);
      for (size_t pos = 0; pos < lines.size();) {
        size_t nl = lines.find('\n', pos);
        if (nl == std::string::npos) nl = lines.size();
        long n = std::isdigit((unsigned char)lines[pos]) ? std::strtol(lines.c_str() + pos, nullptr, 10) : 0;
        if (n > 0) out += std::to_string(n) + "\r\n";
        pos = nl + 1;
      }
      if (last - a < kListBatch) break;  // no step past the largest number
    }
  } else if (first <= last) {
    std::vector<ArticleIndexEntry> index;
    ReadArticleIndex(grp[g].grp_name, index);
    for (const ArticleIndexEntry& e : index)
      if (e.number >= first && e.number <= last) out += std::to_string(e.number) + "\r\n";
  }
  out += ".\r\n";
  // RFC 3977: as GROUP, the group's first article becomes the current one.
  cs[slot].sPointer = FirstArticle(slot, g);
  Reply(slot, out);
}
