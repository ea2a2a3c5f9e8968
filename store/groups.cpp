// The group table and the files of one group.
//
// Files (CR LF line ends):
//  data/grp-list.dat   group names in group-number order; lines beginning with
//                      a blank, "#" or ";", or shorter than 3, are ignored.
//  data/grp-tree.dat   code register "%d,%s" (code, name) in the order codes
//                      were given; "#", ";" or blank lines are comments. Only
//                      grows, so a re-added group keeps its code.
//  server/<group>/!data.txt    "[data]" with name, artmin, artmax, artctr,
//                      hdmin, hdmax, hdctr, new, unread, bytes, outbytes,
//                      outanz ("%ld", doubles "%e"); rewritten whole.
//  server/<group>/!options.ini [settings], [default], [expire], [post],
//                      [creation], written key by key.
#include "store/groups.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "core/log.h"
#include "core/question.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"

// Number of groups in the table; entries 1..group_anz are in use and every loop here runs over
// exactly that range.
int group_anz = 0;

GroupEntry grp[kGroupArray];

// The source entry is left moved-from, so after a run of moves the caller clears the last slot, as
// DeleteGroup does.
void GroupTablesMove(int to, int from) { grp[to] = std::move(grp[from]); }

void GroupTablesSwap(int a, int b) { std::swap(grp[a], grp[b]); }

void GroupTablesClear(int n) { grp[n] = {}; }

int maxgroups() { return kMaxGroups; }

// Traced: "comp.lang" passes; ".x" fails at once because prev starts as '.'; "a..b" fails at the
// second dot; "a." passes the loop but fails the final check.
bool GroupNameSafe(std::string_view name) {
  if (name.empty() || name.size() > kGroupNameMax) return false;
  char prev = '.';  // the start counts as after a dot: no leading "."
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 0x7F) return false;
    if (c == '.' && prev == '.') return false;  // empty component
    prev = c;
  }
  return prev != '.';
}

// Does not check the name; callers run GroupNameSafe first so that a name cannot step outside the
// server folder.
std::string GroupDir(std::string_view name) { return plat::JoinPath(plat::DirPath(plat::Dir::Server), name); }

std::string GroupFile(std::string_view name, std::string_view file) { return plat::JoinPath(GroupDir(name), file); }

// Linear, case-sensitive search; AddNewGroup lowercases names before they reach the table, so a
// lookup must use the same small letters.
int GetGroupNumber(std::string_view name) {
  for (int i = 1; i <= group_anz; ++i)
    if (grp[i].grp_name == name) return i;
  return 0;
}

// ---- code register ----

namespace {

// Written only in front of the first line, when the register is empty or missing.
const char kRegisterHead[] = "# NEVER REMOVE LINES FROM THIS FILE !\r\n";

// The register parsed once and kept in step with our own appends; reparsed
// when the file's size is not the one we know (edited or replaced).
struct Register {
  // -2 makes the first RegisterLoad parse the file; GetGroupCode sets it back to -2 after a failed
  // append so the cache is not trusted afterwards.
  int64_t size = -2;
  // The transparent comparator std::less<> lets GetGroupCode look up a string_view without
  // building a std::string.
  std::map<std::string, long, std::less<>> codes;
  long lines = 0, highest = 0;
};
Register reg;

void RegisterLoad(const std::string& path) {
  int64_t size = plat::FileSize(path);
  // Same size as last time: the map in memory is kept as it is.
  if (size == reg.size) return;
  reg = Register{};
  reg.size = size;
  std::string text;
  // A missing or unreadable file leaves an empty register, so the first code handed out is 1.
  if (size < 0 || !plat::ReadFile(path, text)) return;
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == ' ') continue;
    // A line that does not begin with a number yields code 0 but still counts towards lines.
    long code = std::strtol(line.c_str(), nullptr, 10);
    ++reg.lines;
    if (code > reg.highest) reg.highest = code;
    size_t comma = line.find(',');
    if (comma != std::string::npos) reg.codes.emplace(line.substr(comma + 1), code);  // first wins
  }
}

}  // namespace

long GetGroupCode(const char* name) {
  if (!name) {
    eprint("GetGroupCode(): Argument is NULL. \r\n");
    return -2;
  }
  std::string_view n(name);
  if (n.empty()) {
    eprint("GetGroupCode(): Argument is EMPTY. \r\n");
    return -3;
  }
  for (char c : n)
    if (c >= 1 && c <= 31) {
      eprint("GetGroupCode(%s): Illegal control-characters in the name. \r\n", name);
      return -4;
    }
  if (!GroupNameSafe(n)) {
    eprint("GetGroupCode(%s): Illegal group name refused. \r\n", name);
    return -5;
  }
  std::string path = plat::PathIn(plat::Dir::Data, "grp-tree.dat");
  RegisterLoad(path);
  // A known name always gets its old code back, so a group that is deleted and added again keeps
  // its code.
  if (auto it = reg.codes.find(n); it != reg.codes.end()) return it->second;

  long code = std::max(reg.lines + 1, reg.highest + 1);
  // 300 bytes holds a name of at most kGroupNameMax characters plus the code and the line end.
  char line[300];
  std::snprintf(line, sizeof line, "%ld,%s\r\n", code, name);
  std::string add = reg.size <= 0 ? std::string(kRegisterHead) + line : std::string(line);
  if (!plat::AppendFile(path, add)) {
    eprint("GetGroupCode(): Cannot create Codefile (%s). FATAL !\r\n", path.c_str());
    reg.size = -2;
    return -1;
  }
  reg.codes.emplace(std::string(n), code);
  ++reg.lines;
  reg.highest = std::max(reg.highest, code);
  // Storing the new size lets the next RegisterLoad keep the map; an edit from outside that
  // changes the size forces a full reparse.
  reg.size = plat::FileSize(path);
  eprint("GetGroupCode(%s) --> %ld NEW GROUP !\r\n", name, code);
  return code;
}

// ---- data and options files ----

namespace {

bool IniLong(const std::string& path, const char* section, const char* key, long def, long& out) {
  std::string v;
  // A missing key gives `def`, and a non-numeric value gives 0 through strtol; the function always
  // returns true.
  out = plat::IniRead(path, section, key, v) ? std::strtol(v.c_str(), nullptr, 10) : def;
  return true;
}
long IniNum(const std::string& path, const char* section, const char* key, long def) {
  long v;
  IniLong(path, section, key, def, v);
  return v;
}
void IniPut(const std::string& path, const char* section, const char* key, long value) {
  plat::IniWrite(path, section, key, std::to_string(value).c_str());
}

// The [data] keys of "!data.txt", read in one pass.
std::map<std::string, std::string> ReadDataKeys(const std::string& path, bool& ok) {
  // `ok` carries the result of the read; an unreadable file gives an empty map. A line beginning
  // with "[data]" opens the section and any other bracket line closes it. Keys are lowercased and
  // trimmed, and values lose their blanks and any trailing CR. The first occurrence of a key wins.
  std::map<std::string, std::string> keys;
  std::string text;
  ok = plat::ReadFile(path, text);
  bool in_data = false;
  for (const std::string& raw : plat::SplitLines(text)) {
    std::string_view line(raw);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == '[') {
      in_data = line.substr(0, 6) == "[data]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_data || eq == std::string_view::npos) continue;
    std::string key = plat::AsciiLower(line.substr(0, eq));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
    keys.emplace(std::move(key), std::string(v));
  }
  return keys;
}

// The numeric options and their keys, in the order they are written.
struct OptionKey {
  const char* section;
  const char* key;
  // A member pointer, so one loop in GroupOptionsRead and one in GroupOptionsWrite handle every
  // numeric option; a row added to kOptionKeys is read and written with no other change.
  long GroupOptions::*field;
};
constexpr OptionKey kOptionKeys[] = {
    {"default", "xmax", &GroupOptions::g_xmax},
    {"default", "xpercent", &GroupOptions::g_xpercent},
    {"default", "onlygood", &GroupOptions::g_onlygood},
    {"default", "replyflag", &GroupOptions::g_replyflag},
    {"default", "max_lines", &GroupOptions::g_max_lines},
    {"default", "autoshowflag", &GroupOptions::g_autoshowflag},
    {"default", "check_filenames", &GroupOptions::g_check_filenames},
    {"default", "fglobal", &GroupOptions::g_fglobal},
    {"default", "flocal", &GroupOptions::g_flocal},
    {"expire", "expire_days", &GroupOptions::g_exdays},
    {"expire", "expire_hours", &GroupOptions::g_exhours},
    {"expire", "expire_max", &GroupOptions::g_exmax},
    {"expire", "expire_hdays", &GroupOptions::g_hdays},
    {"expire", "expire_hmax", &GroupOptions::g_hmax},
    {"expire", "expire_volume", &GroupOptions::g_volume},
};

std::string OwnFileName(const std::string& options_path) {
  std::string v;
  // A missing or empty "ownfilename" falls back to "!files.dat".
  return plat::IniRead(options_path, "settings", "ownfilename", v) && !v.empty() ? v : "!files.dat";
}

}  // namespace

void GroupOptionsRead(int n, GroupOptions& o) {
  std::string path = GroupFile(grp[n].grp_name, "!options.ini");
  // Every key that is absent reads as 0, matching the defaults of a GroupOptions{}.
  for (const OptionKey& k : kOptionKeys) o.*k.field = IniNum(path, k.section, k.key, 0);
  std::string v;
  o.g_mymail = plat::IniRead(path, "post", "mail", v) ? v : "";
  // A side effect on the table: reading the options also refreshes grp_ownfilename of entry n.
  grp[n].grp_ownfilename = OwnFileName(path);
}

// Each key is a separate IniWrite, in this order: table settings, then the kOptionKeys rows, the
// post mail, and the creation stamp.
void GroupOptionsWrite(int n, const GroupOptions& o) {
  const GroupEntry& e = grp[n];
  std::string path = GroupFile(e.grp_name, "!options.ini");
  plat::IniWrite(path, "settings", "name", e.grp_name.c_str());
  IniPut(path, "settings", "code", e.grp_code);
  IniPut(path, "settings", "orvalt", e.grp_autoload);
  IniPut(path, "settings", "usenet", e.grp_usenet);
  IniPut(path, "settings", "visible", e.grp_visible);
  IniPut(path, "settings", "friends", e.grp_friends);
  IniPut(path, "settings", "downmode", e.grp_downmode);
  IniPut(path, "settings", "base", e.grp_base);
  IniPut(path, "settings", "moderated", e.grp_moderated);
  IniPut(path, "settings", "expost", e.grp_expost);
  IniPut(path, "settings", "exfeed", e.grp_exfeed);
  IniPut(path, "settings", "modmail", e.grp_modmail);
  IniPut(path, "settings", "expiremode", e.grp_exmode);
  IniPut(path, "settings", "downopt", e.grp_downopt);
  IniPut(path, "settings", "owngood", e.grp_owngood);
  IniPut(path, "settings", "ownfile", e.grp_ownfile);
  IniPut(path, "settings", "autodecode", e.grp_autodecode);
  IniPut(path, "settings", "autoadd", e.grp_autoadd);
  plat::IniWrite(path, "settings", "ownfilename", e.grp_ownfilename.c_str());
  for (const OptionKey& k : kOptionKeys) IniPut(path, k.section, k.key, o.*k.field);
  plat::IniWrite(path, "post", "mail", o.g_mymail.c_str());
  IniPut(path, "creation", "date", e.grp_crdate);
  IniPut(path, "creation", "time", e.grp_crtime);
}

int GroupDataRead(int n) {
  GroupEntry& e = grp[n];
  const std::string& name = e.grp_name;
  std::string path = GroupFile(name, "!data.txt");
  bool ok = false;
  // An unsafe name never opens a file: `ok` stays false and the group is rejected with 1.
  auto keys = GroupNameSafe(name) ? ReadDataKeys(path, ok) : decltype(ReadDataKeys(path, ok)){};
  auto it = keys.find("name");
  if (!ok || it == keys.end() || it->second.empty()) {
    eprint("Group Info or directory not found - group ignored! (%s)\r\n", name.c_str());
    return 1;
  }
  // The comparison is exact, so a "!data.txt" whose name differs only in letter case is also
  // refused with 2.
  if (it->second != name) {
    eprint("Wrong GroupName - group ignored! list:(%s) -> dir:(%s)\r\n", name.c_str(), it->second.c_str());
    return 2;
  }
  auto num = [&](const char* key, long def) {
    auto k = keys.find(key);
    return k == keys.end() ? def : std::strtol(k->second.c_str(), nullptr, 10);
  };
  auto dbl = [&](const char* key) {
    auto k = keys.find(key);
    return k == keys.end() ? 0.0 : std::strtod(k->second.c_str(), nullptr);
  };
  // Missing counters give min 2 and max 1, an empty range, the same values GroupEntryInit gives a
  // new group.
  e.grp_min = num("artmin", 2);
  e.grp_max = num("artmax", 1);
  e.grp_anz = num("artctr", 0);
  e.grp_headmin = num("hdmin", 2);
  e.grp_headmax = num("hdmax", 1);
  e.grp_headanz = num("hdctr", 0);
  e.grp_new = num("new", 0);
  e.grp_unread = num("unread", 0);
  e.grp_bytes = dbl("bytes");
  e.grp_outbytes = dbl("outbytes");
  e.grp_outanz = num("outanz", 0);
  // A freshly read entry matches its file, so it is not dirty.
  e.grp_dirty = 0;

  std::string opt = GroupFile(name, "!options.ini");
  e.grp_code = IniNum(opt, "settings", "code", 0);
  e.grp_autoload = int(IniNum(opt, "settings", "orvalt", 0));
  e.grp_usenet = int(IniNum(opt, "settings", "usenet", 0));
  e.grp_downmode = int(IniNum(opt, "settings", "downmode", 0));
  e.grp_downopt = int(IniNum(opt, "settings", "downopt", 0));
  e.grp_visible = int(IniNum(opt, "settings", "visible", 0));
  e.grp_friends = int(IniNum(opt, "settings", "friends", 0));
  e.grp_base = int(IniNum(opt, "settings", "base", 0));
  e.grp_exmode = int(IniNum(opt, "settings", "expiremode", 0));
  e.grp_moderated = int(IniNum(opt, "settings", "moderated", 0));
  e.grp_expost = int(IniNum(opt, "settings", "expost", 0));
  e.grp_exfeed = int(IniNum(opt, "settings", "exfeed", 0));
  e.grp_modmail = int(IniNum(opt, "settings", "modmail", 0));
  e.grp_owngood = int(IniNum(opt, "settings", "owngood", 0));
  e.grp_ownfile = int(IniNum(opt, "settings", "ownfile", 0));
  e.grp_autodecode = int(IniNum(opt, "settings", "autodecode", 0));
  e.grp_autoadd = int(IniNum(opt, "settings", "autoadd", 0));
  // The date is floored at 101 and the time at 0; both use the encoding SetGroupCreation writes.
  e.grp_crdate = std::max(101L, IniNum(opt, "creation", "date", 10101));
  e.grp_crtime = std::max(0L, IniNum(opt, "creation", "time", 0));
  e.grp_ownfilename = OwnFileName(opt);
  return 0;
}

int GroupDataWrite(int n) {
  // An out-of-range number, an empty name or a name beginning with '~' is skipped and reported as
  // success (0).
  if (n <= 0 || n > group_anz || grp[n].grp_name.empty() || grp[n].grp_name[0] == '~') return 0;
  GroupEntry& e = grp[n];
  char buf[1024];
  int len = std::snprintf(buf, sizeof buf,
                          "[data]\r\nname=%s\r\nartmin=%ld\r\nartmax=%ld\r\nartctr=%ld\r\nhdmin=%ld\r\n"
                          "hdmax=%ld\r\nhdctr=%ld\r\nnew=%ld\r\nunread=%ld\r\nbytes=%e\r\noutbytes=%e\r\n"
                          "outanz=%ld\r\n",
                          e.grp_name.c_str(), e.grp_min, e.grp_max, e.grp_anz, e.grp_headmin, e.grp_headmax,
                          e.grp_headanz, e.grp_new, e.grp_unread, e.grp_bytes, e.grp_outbytes, e.grp_outanz);
  std::string path = GroupFile(e.grp_name, "!data.txt");
  // Written for every stored article: in place with one write (a crashed
  // process leaves the old or the new counters), not forced to the disk.
  if (len < 0 || size_t(len) >= sizeof buf || !plat::OverwriteFile(path, std::string_view(buf, size_t(len)))) {
    eprint("Fatal Error: Cannot write group data to (%s) [code:%d]\r\n", path.c_str(), errno);
    return 1;
  }
  // Cleared only on success, so a group whose write failed stays dirty and is tried again by
  // GroupDataWriteAll(1).
  e.grp_dirty = 0;
  return 0;
}

void GroupDataWriteAll(int mode) {
  for (int i = 1; i <= group_anz; ++i)
    if (mode != 1 || grp[i].grp_dirty) GroupDataWrite(i);
}

void GroupDataWriteAll() { GroupDataWriteAll(0); }

void SetGroupCreation(int n) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // Uses UTC. The time becomes hour*10000+minute*100+second, e.g. 14:05:09 gives 140509; the date
  // uses the same packing with the year counted from 2000.
  gmtime_r(&now, &t);
  grp[n].grp_crdate = long(t.tm_year + 1900 - 2000) * 10000 + long(t.tm_mon + 1) * 100 + t.tm_mday;
  grp[n].grp_crtime = long(t.tm_hour) * 10000 + long(t.tm_min) * 100 + t.tm_sec;
}

int WriteGroupListNew() {
  std::string text;
  // The line order is the table order, and so fixes the group numbers the next load assigns.
  for (int i = 1; i <= group_anz; ++i) text += grp[i].grp_name + "\r\n";
  std::string path = plat::PathIn(plat::Dir::Data, "grp-list.dat");
  if (!plat::WriteFileAtomic(path, text)) {
    eprint("! Could not create the new group-file (%s) !\r\n", path.c_str());
    eprint("! Repair is necessary !\r\n");
    return -1;
  }
  return 0;
}

void GroupEntryInit(int n, std::string_view name) {
  // Clears first, so no field of a previous occupant of slot n survives.
  GroupTablesClear(n);
  grp[n].grp_name = std::string(name);
  grp[n].grp_min = grp[n].grp_headmin = 2;
  grp[n].grp_max = grp[n].grp_headmax = 1;
  grp[n].grp_ownfilename = "!files.dat";
  grp[n].grp_crdate = 10101;
}

// ---- add, delete, swap ----

int AddNewGroup(const char* name, int visible, int autoload, int usenet) {
  // group_anz at most kMaxGroups keeps the new index inside grp[kGroupArray].
  if (group_anz >= kMaxGroups) {
    char t[160];
    std::snprintf(t, sizeof t, "GroupList is full!\r\n(Maximum: %d reached)\r\nFunction aborted.", kMaxGroups);
    Notify(t, "Add a new group");
    return -1;
  }
  // Lowercased before every check, so "Comp.Lang" is stored as "comp.lang"; a null name becomes
  // empty and is refused below.
  std::string lower = plat::AsciiLower(name ? name : "");
  // A name the next load would ignore, or one that cannot be a directory,
  // never enters the table.
  if (!GroupNameSafe(lower) || lower.size() < 3 || lower[0] == '#' || lower[0] == ';' || lower[0] == ' ') {
    eprint("AddNewGroup(): Illegal group name refused (%s)\r\n", lower.c_str());
    return -2;
  }
  // Found by its lowercase form; an existing group returns 1, not an error code.
  if (GetGroupNumber(lower)) {
    std::string t = "This groupname exists already:\r\n\r\n " + lower;
    Notify(t.c_str(), "Add a new group");
    return 1;
  }
  // The code is taken before the table changes; the register only grows, so a code stays assigned
  // even when a later step fails.
  long code = GetGroupCode(lower.c_str());
  if (code <= 0) return -4;
  // A failure is only logged, because the directory may already exist.
  if (!plat::MakeDirs(GroupDir(lower))) eprint("Group Directory could not be created. Possibly exists already.\r\n");

  // The entry is already in the table when a later step returns -4.
  int n = ++group_anz;
  GroupEntryInit(n, lower);
  grp[n].grp_code = code;
  grp[n].grp_visible = visible;
  grp[n].grp_autoload = autoload;
  grp[n].grp_usenet = usenet;
  grp[n].grp_base = int(base_default);
  grp[n].grp_downmode = 1;
  SetGroupCreation(n);

  if (WriteGroupListNew() != 0) {
    Notify("Writing the server-grouplist failed!\r\nRepair is necessary!", "Add a new group");
    return -4;
  }
  if (GroupDataWrite(n) != 0) {
    Notify("Writing the group initial data failed!\r\nRepair is necessary!", "Add a new group");
    return -4;
  }
  // Options are written last and all zero; "!options.ini" gets the settings from the table.
  GroupOptionsWrite(n, GroupOptions{});
  return 0;
}

// Touches only the table, not the files. Later groups move down one place: with 5 groups, deleting
// number 2 moves 3 to 2, 4 to 3 and 5 to 4, clears 5, and leaves group_anz at 4.
int DeleteGroup(const char* name) {
  if (server_busy) {
    eprint("DeleteGroup(%s): Server is busy - group not deleted.\r\n", name);
    return 2;
  }
  int n = GetGroupNumber(name ? name : "");
  if (n == 0) {
    eprint("GetGroupNumber(%s): Group does not exists !\r\n", name ? name : "");
    return 1;
  }
  for (int i = n; i < group_anz; ++i) GroupTablesMove(i, i + 1);
  // After the moves the last slot holds a moved-from entry and must be cleared.
  GroupTablesClear(group_anz);
  --group_anz;
  return 0;
}

int GroupDelete(const char* name) {
  if (server_busy) {
    eprint("DeleteGroup(%s): Server is busy - group not deleted.\r\n", name);
    return 2;
  }
  int n = GetGroupNumber(name ? name : "");
  // An unknown name goes to DeleteGroup, which logs it and returns 1.
  if (n == 0) return DeleteGroup(name);
  std::string bin = plat::PathIn(plat::Dir::Start, "deleted.grp");
  plat::MakeDirs(bin);
  std::string target = plat::JoinPath(bin, grp[n].grp_name);
  int rc = plat::MoveNoReplace(GroupDir(grp[n].grp_name), target);
  // On EEXIST, suffixes _1 to _99 are tried in turn until a free one is found.
  for (int i = 1; rc == EEXIST && i < 100; ++i) {
    std::string t = target + "_" + std::to_string(i);
    rc = plat::MoveNoReplace(GroupDir(grp[n].grp_name), t);
    if (rc == 0) eprint("Delete group(%s): Group existed before as deleted. Renamed to: (%s)\r\n", name, t.c_str());
  }
  if (rc == EEXIST) {
    Notify("Delete group failed!\r\n\r\nAlready 100 copies exists !", "Delete group");
    return 3;
  }
  // ENOENT (no directory to move) is accepted, so the entry is still removed.
  if (rc != 0 && rc != ENOENT) {
    char t[80];
    std::snprintf(t, sizeof t, "Could not delete the group. Reason: %d ", rc);
    Notify(t, "Delete group");
    return 3;
  }
  rc = DeleteGroup(name);
  // The list is rewritten only when the entry was really removed, and its result is not checked.
  if (rc == 0) WriteGroupListNew();
  return rc;
}

void SwapGroups(int a, int b) {
  // Invalid or equal numbers are ignored without a message.
  if (a < 1 || b < 1 || a > group_anz || b > group_anz || a == b) return;
  GroupTablesSwap(a, b);
}

// Copies only the settings; name, code, counters and creation stamp of `to` stay as they are.
void GroupDataCopy(int from, int to) {
  GroupEntry& t = grp[to];
  const GroupEntry& f = grp[from];
  t.grp_autoload = f.grp_autoload;
  t.grp_usenet = f.grp_usenet;
  t.grp_downmode = f.grp_downmode;
  t.grp_downopt = f.grp_downopt;
  t.grp_visible = f.grp_visible;
  t.grp_friends = f.grp_friends;
  t.grp_base = f.grp_base;
  t.grp_exmode = f.grp_exmode;
  t.grp_moderated = f.grp_moderated;
  t.grp_expost = f.grp_expost;
  t.grp_exfeed = f.grp_exfeed;
  t.grp_modmail = f.grp_modmail;
  t.grp_owngood = f.grp_owngood;
  t.grp_ownfile = f.grp_ownfile;
  t.grp_autodecode = f.grp_autodecode;
  t.grp_autoadd = f.grp_autoadd;
  t.grp_ownfilename = f.grp_ownfilename;
}
