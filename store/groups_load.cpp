// Loading the group table at start-up, the one-time upgrade from the old
// list, the rebuild from the group directories, lost groups and the reset of
// the upstream high-water marks.
//
// Old list "server/grp-list.txt" (first start: "server/grp-inst.txt"), read
// once and renamed "grp-list.old": one group per line, fields separated by
// single blanks: name artmin artmax artctr new unread [M0|M1|M2] V A U hdmin
// hdmax hdctr [B|b] F M P I S #code. A letter token that is not the expected
// letter leaves its field 0; fields the line does not reach keep defaults.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/log.h"
#include "core/question.h"
#include "core/runstate.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store/groups.h"

namespace {

// Splits the line at each single blank and keeps empty tokens. So "a  b" gives "a", "", "b"; a
// trailing blank adds one empty token; an empty line gives one empty token.
std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> t;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    t.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return t;
}

// Checks the code of entry `n` against the register, which is authoritative.
// `fatal_prefix` marks the wording of the new list's check.
void CheckCode(int n, bool from_new_list, bool rewrite_options) {
  long code = GetGroupCode(grp[n].grp_name.c_str());
  if (code <= 0) {
    eprint(from_new_list ? "FATAL ERROR: ReadGroupList: Illegal group defective (%s)\r\n"
                         : "ReadGroupList: Illegal group defective (%s)\r\n",
           grp[n].grp_name.c_str());
    return;
  }
  if (code != grp[n].grp_code) {
    if (grp[n].grp_code != 0 || from_new_list)
      eprint("ReadGroupList: Wrong group code (%ld)[must:%ld] . Group (%s) defective!.\r\n", grp[n].grp_code, code,
             grp[n].grp_name.c_str());
    grp[n].grp_code = code;
    if (rewrite_options) {
      GroupOptions options;
      GroupOptionsRead(n, options);
      GroupOptionsWrite(n, options);
    }
  }
}

// Parses one old list line into entry `n`; false for an illegal line.
bool ParseOldLine(const std::string& line, int n) {
  // A line needs a name that does not start with a blank, followed by at least one blank.
  size_t sp = line.find(' ');
  if (line.empty() || line[0] == ' ' || sp == std::string::npos) return false;
  std::vector<std::string> t = Tokens(line);
  std::string name = plat::AsciiLower(t[0]);
  GroupEntryInit(n, name);
  size_t i = 1;
  // Each helper uses up a token only when it is present, non-empty and does not start with '#'. A
  // number that does not parse gives 0 through strtol. A letter gives 1 only on an exact match. An
  // empty token from a doubled blank therefore stops every later field, which keeps its default.
  // For example, "alt.x 1 5 5 0 0 M1 V a" gives downmode 1, visible 1 and autoload 0.
  auto number = [&](long& field) {
    if (i < t.size() && !t[i].empty() && t[i][0] != '#') field = std::strtol(t[i++].c_str(), nullptr, 10);
  };
  auto letter = [&](char want, int& field) {
    if (i < t.size() && !t[i].empty() && t[i][0] != '#') field = t[i++] == std::string(1, want) ? 1 : 0;
  };
  number(grp[n].grp_min);
  number(grp[n].grp_max);
  number(grp[n].grp_anz);
  number(grp[n].grp_new);
  number(grp[n].grp_unread);
  if (i < t.size() && t[i].size() == 2 && t[i][0] == 'M' && t[i][1] >= '0' && t[i][1] <= '2')
    grp[n].grp_downmode = t[i++][1] - '0';
  letter('V', grp[n].grp_visible);
  letter('A', grp[n].grp_autoload);
  letter('U', grp[n].grp_usenet);
  number(grp[n].grp_headmin);
  number(grp[n].grp_headmax);
  number(grp[n].grp_headanz);
  // The B/b token is optional; when it is absent, grp_base keeps the value set by GroupEntryInit.
  if (i < t.size() && (t[i] == "B" || t[i] == "b")) grp[n].grp_base = t[i++] == "B";
  letter('F', grp[n].grp_friends);
  letter('M', grp[n].grp_moderated);
  letter('P', grp[n].grp_expost);
  letter('I', grp[n].grp_exfeed);
  letter('S', grp[n].grp_modmail);
  // The code can be written as "#123" or as "#" followed by a separate token "123". Tokens that do
  // not start with '#' are skipped until one is found.
  for (; i < t.size(); ++i) {
    if (t[i].empty() || t[i][0] != '#') continue;
    const std::string& c = t[i].size() > 1 ? t[i].substr(1) : (i + 1 < t.size() ? t[i + 1] : std::string());
    grp[n].grp_code = std::strtol(c.c_str(), nullptr, 10);
    break;
  }
  return true;
}

// The list of the current form.
int LoadNewList(const std::string& path) {
  std::string text;
  plat::ReadFile(path, text);
  std::set<std::string> seen;
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.size() < 3 || line[0] == ' ' || line[0] == '#' || line[0] == ';') continue;
    if (!seen.insert(line).second) {
      eprint("ReadGroupList(): Group listed twice, second entry ignored (%s)\r\n", line.c_str());
      continue;
    }
    if (group_anz >= kMaxGroups) {
      eprint("ReadGroupList(): Maximum number of groups exceeded (max=%ld), rest ignored.\r\n", long(kMaxGroups));
      return 3;
    }
    // The slot is taken before the data is read. On failure it is cleared and group_anz is set
    // back, so group_anz counts only loaded entries.
    int n = ++group_anz;
    GroupEntryInit(n, line);
    if (GroupDataRead(n) != 0) {
      GroupTablesClear(n);
      --group_anz;
      continue;
    }
    CheckCode(n, true, true);
  }
  print("%ld newsgroup(s) found.\r\n", long(group_anz));
  return 0;
}

// Lists the subdirectories of the server directory whose names pass GroupNameSafe, writes that
// list to `list`, and loads it through LoadNewList. Returns 1 when the server directory cannot be
// made. With no directories, only orvalt.announce is created.
int RebuildFromDirectories(const std::string& list) {
  const std::string& server = plat::DirPath(plat::Dir::Server);
  print("ReadGroupList(): Seeking group directories...\r\n");
  print("Repair server-groups (%s)...\r\n", server.c_str());
  if (!plat::IsDirectory(server)) plat::MakeDirs(server);
  if (!plat::IsDirectory(server)) {
    eprint("GroupListRepair(%s): Nothing found. No groups at all !\r\n", server.c_str());
    return 1;
  }
  std::string text;
  long found = 0;
  for (const std::string& d : plat::ScanDir(server, "*", plat::ScanKind::Dirs)) {
    if (!GroupNameSafe(d)) continue;
    text += d + "\r\n";
    ++found;
  }
  if (found == 0) {
    eprint("No newsgroups found: 'orvalt.announce' created automatically\r\n");
    AddNewGroup("orvalt.announce", 1, 1, 0);
    return 0;
  }
  print("Repaired groups: %ld.\r\n", found);
  if (!plat::WriteFileAtomic(list, text)) {
    eprint("Group Repair failed - cant write groupfile. No newsgroups !\r\n");
    return 0;
  }
  int rc = LoadNewList(list);
  if (group_anz == 0) eprint("Group Repair failed - no newsgroups !\r\n");
  return rc;
}

}  // namespace

int ReadGroupListOld(std::vector<std::string>* names) {
  std::string path = plat::PathIn(plat::Dir::Server, "grp-list.txt");
  bool inst = false;
  if (!plat::FileExists(path) && first_start) {
    path = plat::PathIn(plat::Dir::Server, "grp-inst.txt");
    inst = true;
  }
  std::string text;
  if (!plat::ReadFile(path, text)) {
    eprint("! Could not read the group-file (%s) !\r\n", path.c_str());
    eprint("! Repair is necessary !\r\n");
    return 1;
  }
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty()) continue;
    if (group_anz >= kMaxGroups) {
      eprint("ReadGroupList(): Maximum number of groups exceeded (max=%ld)\r\n", long(kMaxGroups));
      return 3;
    }
    // The line is parsed straight into the next free slot. group_anz grows only after the checks
    // pass, so the slot of a rejected line is cleared and reused.
    int n = group_anz + 1;
    // A line is rejected when it does not parse, when its name is unsafe or shorter than 3
    // characters, or when the name is already in the table.
    if (!ParseOldLine(line, n) || !GroupNameSafe(grp[n].grp_name) || grp[n].grp_name.size() < 3 ||
        GetGroupNumber(grp[n].grp_name)) {
      eprint("! Illegal group-line in the GroupFile:\r\n");
      eprint("(%s)\r\n", line.c_str());
      GroupTablesClear(n);
      continue;
    }
    group_anz = n;
    CheckCode(n, false, false);
    if (names) names->push_back(grp[n].grp_name);
  }
  if (inst) print("First installation: Write the group list\r\n");
  return 0;
}

// Empties the table, then loads it from the first source found. The order is: a non-empty
// grp-list.dat; otherwise an upgrade from the old list; otherwise a rebuild from the group
// directories.
int ReadGroupList() {
  for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
  group_anz = 0;
  print("Reading Group List and Data\r\n");
  std::string list = plat::PathIn(plat::Dir::Data, "grp-list.dat");
  if (plat::FileSize(list) > 0) return LoadNewList(list);

  std::string old = plat::PathIn(plat::Dir::Server, "grp-list.txt");
  if (plat::FileExists(old) || (first_start && plat::FileExists(plat::PathIn(plat::Dir::Server, "grp-inst.txt")))) {
    print("ReadGroupList(): Try to upgrade from old grouplist (%s).\r\n", old.c_str());
    int rc = ReadGroupListOld();
    // An unreadable old list (rc 1) falls back to the rebuild. A full table (rc 3) still finishes
    // the upgrade with the groups read so far.
    if (rc == 1) return RebuildFromDirectories(list);
    // After the upgrade, the new list is written. Each group then gets its directory, and its data
    // and options are written in the new form.
    WriteGroupListNew();
    for (int n = 1; n <= group_anz; ++n) {
      plat::MakeDirs(GroupDir(grp[n].grp_name));
      GroupOptions options;
      GroupOptionsRead(n, options);
      GroupDataWrite(n);
      GroupOptionsWrite(n, options);
    }
    if (plat::FileExists(old)) {
      std::string renamed = plat::PathIn(plat::Dir::Server, "grp-list.old");
      // The old file is moved aside so that the upgrade branch is not taken again for it.
      int e = plat::MoveNoReplace(old, renamed);
      if (e != 0)
        eprint("Upgrade grouplist: Could not rename old grouplist (%s) -> (%s) [code:%d]\r\n", old.c_str(),
               renamed.c_str(), e);
      else
        eprint("Grouplist updated to new format.\r\n");
    }
    return rc == 3 ? 3 : 0;
  }
  return RebuildFromDirectories(list);
}

int GroupListLoad() { return ReadGroupList(); }

// Adds each directory in the server directory whose lowercased name is safe and not yet in the
// table. Names starting with '.' or '~' are skipped. When any group is found, all group data and
// the new list are written. Returns the count found.
int FindLostGroups() {
  int found = 0;
  for (const std::string& d : plat::ScanDir(plat::DirPath(plat::Dir::Server), "*", plat::ScanKind::Dirs)) {
    if (d.empty() || d[0] == '.' || d[0] == '~') continue;
    std::string lower = plat::AsciiLower(d);
    if (GetGroupNumber(lower)) continue;
    if (!GroupNameSafe(lower) || group_anz >= kMaxGroups) continue;
    print("Group not found: %s\r\n", lower.c_str());
    int n = ++group_anz;
    GroupEntryInit(n, lower);
    if (GroupDataRead(n) != 0) {
      GroupTablesClear(n);
      --group_anz;
      continue;
    }
    CheckCode(n, true, true);
    ++found;
  }
  if (found) {
    GroupDataWriteAll(0);
    WriteGroupListNew();
    print("%d lost groups found.\r\n", found);
    Notify((std::to_string(found) + " lost groups found.").c_str(), "Find lost groups");
  } else {
    print("No lostgroups found.\r\n");
    Notify("No lost groups found.", "Find lost groups");
  }
  return found;
}

// The high-water marks of a group are the keys named exactly like the group
// in the sections "High" and "Low" of every host's "High-%s.ini".
int ResetHighCounters(const char* name) {
  if (!name || !*name) return 0;
  const std::string& hosts = plat::DirPath(plat::Dir::Hosts);
  std::vector<std::string> files = plat::ScanDir(hosts, "High-*.ini", plat::ScanKind::Files);
  if (files.empty()) {
    eprint("ResetHighCounter: No INI files found in 'hosts' (%s).\r\n", hosts.c_str());
  }
  int servers = 0;
  for (const std::string& f : files) {
    std::string path = plat::JoinPath(hosts, f);
    int removed = 0;
    for (const char* section : {"High", "Low"}) {
      std::string v;
      while (plat::IniRead(path, section, name, v) && plat::IniWrite(path, section, name, nullptr)) ++removed;
    }
    if (removed) {
      ++servers;
      print("%s: GroupCounters resetted %d times.\r\n", f.c_str(), removed);
    } else {
      print("%s: Group had never been downloaded yet (or is already reset)\r\n", f.c_str());
    }
  }
  Notify(("GroupCounters resetted for " + std::to_string(servers) + " servers.").c_str(), "Group - Reset High");
  return servers;
}
