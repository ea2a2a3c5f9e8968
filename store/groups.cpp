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

int group_anz = 0;

std::string grp_name[kGroupArray];
long grp_code[kGroupArray];
long grp_min[kGroupArray], grp_max[kGroupArray], grp_anz[kGroupArray];
long grp_headmin[kGroupArray], grp_headmax[kGroupArray], grp_headanz[kGroupArray];
long grp_new[kGroupArray], grp_unread[kGroupArray];
double grp_bytes[kGroupArray], grp_outbytes[kGroupArray];
long grp_outanz[kGroupArray];
int grp_dirty[kGroupArray];
int grp_repair[kGroupArray];
int grp_autoload[kGroupArray], grp_usenet[kGroupArray], grp_downmode[kGroupArray];
int grp_downopt[kGroupArray], grp_visible[kGroupArray], grp_friends[kGroupArray];
int grp_base[kGroupArray], grp_exmode[kGroupArray], grp_moderated[kGroupArray];
int grp_expost[kGroupArray], grp_exfeed[kGroupArray], grp_modmail[kGroupArray];
int grp_owngood[kGroupArray], grp_ownfile[kGroupArray];
std::string grp_ownfilename[kGroupArray];
int grp_autodecode[kGroupArray], grp_autoadd[kGroupArray];
long grp_crdate[kGroupArray], grp_crtime[kGroupArray];
long grp_newmin[kGroupArray], grp_newmax[kGroupArray], grp_newanz[kGroupArray];
long grp_newxover[kGroupArray];

long g_xmax, g_xpercent, g_onlygood, g_replyflag, g_max_lines, g_autoshowflag, g_check_filenames, g_fglobal, g_flocal;
long g_exdays, g_exhours, g_exmax, g_hdays, g_hmax, g_volume;
std::string g_mymail;

// Every array indexed by group number. A table added later (the per-host
// group flags) joins this list, so deletes and swaps keep it in step.
#define GROUP_TABLES(X)                                                                                               \
  X(grp_name)                                                                                                         \
  X(grp_code)                                                                                                         \
  X(grp_min) X(grp_max) X(grp_anz) X(grp_headmin) X(grp_headmax) X(grp_headanz) X(grp_new) X(grp_unread) X(grp_bytes) \
      X(grp_outbytes) X(grp_outanz) X(grp_dirty) X(grp_repair) X(grp_autoload) X(grp_usenet) X(grp_downmode)          \
          X(grp_downopt) X(grp_visible) X(grp_friends) X(grp_base) X(grp_exmode) X(grp_moderated) X(grp_expost)       \
              X(grp_exfeed) X(grp_modmail) X(grp_owngood) X(grp_ownfile) X(grp_ownfilename) X(grp_autodecode)         \
                  X(grp_autoadd) X(grp_crdate) X(grp_crtime) X(grp_newmin) X(grp_newmax) X(grp_newanz) X(grp_newxover)

void GroupTablesMove(int to, int from) {
#define MOVE_ONE(a) a[to] = std::move(a[from]);
  GROUP_TABLES(MOVE_ONE)
#undef MOVE_ONE
}

void GroupTablesSwap(int a, int b) {
#define SWAP_ONE(t) std::swap(t[a], t[b]);
  GROUP_TABLES(SWAP_ONE)
#undef SWAP_ONE
}

void GroupTablesClear(int n) {
#define CLEAR_ONE(a) a[n] = {};
  GROUP_TABLES(CLEAR_ONE)
#undef CLEAR_ONE
}

int maxgroups() { return kMaxGroups; }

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

std::string GroupDir(std::string_view name) { return plat::JoinPath(plat::DirPath(plat::Dir::Server), name); }

std::string GroupFile(std::string_view name, std::string_view file) { return plat::JoinPath(GroupDir(name), file); }

int GetGroupNumber(std::string_view name) {
  for (int i = 1; i <= group_anz; ++i)
    if (grp_name[i] == name) return i;
  return 0;
}

// ---- code register ----

namespace {

const char kRegisterHead[] = "# NEVER REMOVE LINES FROM THIS FILE !\r\n";

// The register parsed once and kept in step with our own appends; reparsed
// when the file's size is not the one we know (edited or replaced).
struct Register {
  int64_t size = -2;
  std::map<std::string, long, std::less<>> codes;
  long lines = 0, highest = 0;
};
Register reg;

void RegisterLoad(const std::string& path) {
  int64_t size = plat::FileSize(path);
  if (size == reg.size) return;
  reg = Register{};
  reg.size = size;
  std::string text;
  if (size < 0 || !plat::ReadFile(path, text)) return;
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == ' ') continue;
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
  if (auto it = reg.codes.find(n); it != reg.codes.end()) return it->second;

  long code = std::max(reg.lines + 1, reg.highest + 1);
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
  reg.size = plat::FileSize(path);
  eprint("GetGroupCode(%s) --> %ld NEW GROUP !\r\n", name, code);
  return code;
}

// ---- data and options files ----

namespace {

bool IniLong(const std::string& path, const char* section, const char* key, long def, long& out) {
  std::string v;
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

}  // namespace

void GroupOptionsClear() {
  g_xmax = g_xpercent = g_onlygood = g_replyflag = g_max_lines = g_autoshowflag = g_check_filenames = g_fglobal =
      g_flocal = 0;
  g_exdays = g_exhours = g_exmax = g_hdays = g_hmax = g_volume = 0;
  g_mymail.clear();
}

void GroupOptionsRead(int n) {
  std::string path = GroupFile(grp_name[n], "!options.ini");
  g_xmax = IniNum(path, "default", "xmax", 0);
  g_xpercent = IniNum(path, "default", "xpercent", 0);
  g_onlygood = IniNum(path, "default", "onlygood", 0);
  g_replyflag = IniNum(path, "default", "replyflag", 0);
  g_max_lines = IniNum(path, "default", "max_lines", 0);
  g_autoshowflag = IniNum(path, "default", "autoshowflag", 0);
  g_check_filenames = IniNum(path, "default", "check_filenames", 0);
  g_fglobal = IniNum(path, "default", "fglobal", 0);
  g_flocal = IniNum(path, "default", "flocal", 0);
  g_exdays = IniNum(path, "expire", "expire_days", 0);
  g_exhours = IniNum(path, "expire", "expire_hours", 0);
  g_exmax = IniNum(path, "expire", "expire_max", 0);
  g_hdays = IniNum(path, "expire", "expire_hdays", 0);
  g_hmax = IniNum(path, "expire", "expire_hmax", 0);
  g_volume = IniNum(path, "expire", "expire_volume", 0);
  std::string v;
  g_mymail = plat::IniRead(path, "post", "mail", v) ? v : "";
  grp_ownfilename[n] = plat::IniRead(path, "settings", "ownfilename", v) && !v.empty() ? v : "!files.dat";
}

void GroupOptionsWrite(int n) {
  std::string path = GroupFile(grp_name[n], "!options.ini");
  plat::IniWrite(path, "settings", "name", grp_name[n].c_str());
  IniPut(path, "settings", "code", grp_code[n]);
  IniPut(path, "settings", "orvalt", grp_autoload[n]);
  IniPut(path, "settings", "usenet", grp_usenet[n]);
  IniPut(path, "settings", "visible", grp_visible[n]);
  IniPut(path, "settings", "friends", grp_friends[n]);
  IniPut(path, "settings", "downmode", grp_downmode[n]);
  IniPut(path, "settings", "base", grp_base[n]);
  IniPut(path, "settings", "moderated", grp_moderated[n]);
  IniPut(path, "settings", "expost", grp_expost[n]);
  IniPut(path, "settings", "exfeed", grp_exfeed[n]);
  IniPut(path, "settings", "modmail", grp_modmail[n]);
  IniPut(path, "settings", "expiremode", grp_exmode[n]);
  IniPut(path, "settings", "downopt", grp_downopt[n]);
  IniPut(path, "settings", "owngood", grp_owngood[n]);
  IniPut(path, "settings", "ownfile", grp_ownfile[n]);
  IniPut(path, "settings", "autodecode", grp_autodecode[n]);
  IniPut(path, "settings", "autoadd", grp_autoadd[n]);
  plat::IniWrite(path, "settings", "ownfilename", grp_ownfilename[n].c_str());
  IniPut(path, "default", "xmax", g_xmax);
  IniPut(path, "default", "xpercent", g_xpercent);
  IniPut(path, "default", "onlygood", g_onlygood);
  IniPut(path, "default", "replyflag", g_replyflag);
  IniPut(path, "default", "max_lines", g_max_lines);
  IniPut(path, "default", "autoshowflag", g_autoshowflag);
  IniPut(path, "default", "check_filenames", g_check_filenames);
  IniPut(path, "default", "fglobal", g_fglobal);
  IniPut(path, "default", "flocal", g_flocal);
  IniPut(path, "expire", "expire_days", g_exdays);
  IniPut(path, "expire", "expire_hours", g_exhours);
  IniPut(path, "expire", "expire_max", g_exmax);
  IniPut(path, "expire", "expire_hdays", g_hdays);
  IniPut(path, "expire", "expire_hmax", g_hmax);
  IniPut(path, "expire", "expire_volume", g_volume);
  plat::IniWrite(path, "post", "mail", g_mymail.c_str());
  IniPut(path, "creation", "date", grp_crdate[n]);
  IniPut(path, "creation", "time", grp_crtime[n]);
}

int GroupDataRead(int n) {
  const std::string& name = grp_name[n];
  std::string path = GroupFile(name, "!data.txt");
  bool ok = false;
  auto keys = GroupNameSafe(name) ? ReadDataKeys(path, ok) : decltype(ReadDataKeys(path, ok)){};
  auto it = keys.find("name");
  if (!ok || it == keys.end() || it->second.empty()) {
    eprint("Group Info or directory not found - group ignored! (%s)\r\n", name.c_str());
    return 1;
  }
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
  grp_min[n] = num("artmin", 2);
  grp_max[n] = num("artmax", 1);
  grp_anz[n] = num("artctr", 0);
  grp_headmin[n] = num("hdmin", 2);
  grp_headmax[n] = num("hdmax", 1);
  grp_headanz[n] = num("hdctr", 0);
  grp_new[n] = num("new", 0);
  grp_unread[n] = num("unread", 0);
  grp_bytes[n] = dbl("bytes");
  grp_outbytes[n] = dbl("outbytes");
  grp_outanz[n] = num("outanz", 0);
  grp_dirty[n] = 0;

  std::string opt = GroupFile(name, "!options.ini");
  grp_code[n] = IniNum(opt, "settings", "code", 0);
  grp_autoload[n] = int(IniNum(opt, "settings", "orvalt", 0));
  grp_usenet[n] = int(IniNum(opt, "settings", "usenet", 0));
  grp_downmode[n] = int(IniNum(opt, "settings", "downmode", 0));
  grp_downopt[n] = int(IniNum(opt, "settings", "downopt", 0));
  grp_visible[n] = int(IniNum(opt, "settings", "visible", 0));
  grp_friends[n] = int(IniNum(opt, "settings", "friends", 0));
  grp_base[n] = int(IniNum(opt, "settings", "base", 0));
  grp_exmode[n] = int(IniNum(opt, "settings", "expiremode", 0));
  grp_moderated[n] = int(IniNum(opt, "settings", "moderated", 0));
  grp_expost[n] = int(IniNum(opt, "settings", "expost", 0));
  grp_exfeed[n] = int(IniNum(opt, "settings", "exfeed", 0));
  grp_modmail[n] = int(IniNum(opt, "settings", "modmail", 0));
  grp_owngood[n] = int(IniNum(opt, "settings", "owngood", 0));
  grp_ownfile[n] = int(IniNum(opt, "settings", "ownfile", 0));
  grp_autodecode[n] = int(IniNum(opt, "settings", "autodecode", 0));
  grp_autoadd[n] = int(IniNum(opt, "settings", "autoadd", 0));
  grp_crdate[n] = std::max(101L, IniNum(opt, "creation", "date", 10101));
  grp_crtime[n] = std::max(0L, IniNum(opt, "creation", "time", 0));
  GroupOptionsRead(n);
  return 0;
}

int GroupDataWrite(int n) {
  if (n <= 0 || n > group_anz || grp_name[n].empty() || grp_name[n][0] == '~') return 0;
  char buf[1024];
  int len = std::snprintf(buf, sizeof buf,
                          "[data]\r\nname=%s\r\nartmin=%ld\r\nartmax=%ld\r\nartctr=%ld\r\nhdmin=%ld\r\n"
                          "hdmax=%ld\r\nhdctr=%ld\r\nnew=%ld\r\nunread=%ld\r\nbytes=%e\r\noutbytes=%e\r\n"
                          "outanz=%ld\r\n",
                          grp_name[n].c_str(), grp_min[n], grp_max[n], grp_anz[n], grp_headmin[n], grp_headmax[n],
                          grp_headanz[n], grp_new[n], grp_unread[n], grp_bytes[n], grp_outbytes[n], grp_outanz[n]);
  std::string path = GroupFile(grp_name[n], "!data.txt");
  // Written for every stored article: in place with one write (a crashed
  // process leaves the old or the new counters), not forced to the disk.
  if (len < 0 || size_t(len) >= sizeof buf || !plat::OverwriteFile(path, std::string_view(buf, size_t(len)))) {
    eprint("Fatal Error: Cannot write group data to (%s) [code:%d]\r\n", path.c_str(), errno);
    return 1;
  }
  grp_dirty[n] = 0;
  return 0;
}

void GroupDataWriteAll(int mode) {
  for (int i = 1; i <= group_anz; ++i)
    if (mode != 1 || grp_dirty[i]) GroupDataWrite(i);
}

void GroupDataWriteAll() { GroupDataWriteAll(0); }

void SetGroupCreation(int n) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  grp_crdate[n] = long(t.tm_year + 1900 - 2000) * 10000 + long(t.tm_mon + 1) * 100 + t.tm_mday;
  grp_crtime[n] = long(t.tm_hour) * 10000 + long(t.tm_min) * 100 + t.tm_sec;
}

int WriteGroupListNew() {
  std::string text;
  for (int i = 1; i <= group_anz; ++i) text += grp_name[i] + "\r\n";
  std::string path = plat::PathIn(plat::Dir::Data, "grp-list.dat");
  if (!plat::WriteFileAtomic(path, text)) {
    eprint("! Could not create the new group-file (%s) !\r\n", path.c_str());
    eprint("! Repair is necessary !\r\n");
    return -1;
  }
  return 0;
}

void GroupEntryInit(int n, std::string_view name) {
  GroupTablesClear(n);
  grp_name[n] = std::string(name);
  grp_min[n] = grp_headmin[n] = 2;
  grp_max[n] = grp_headmax[n] = 1;
  grp_ownfilename[n] = "!files.dat";
  grp_crdate[n] = 10101;
}

// ---- add, delete, swap ----

int AddNewGroup(const char* name, int visible, int autoload, int usenet) {
  if (group_anz >= kMaxGroups) {
    char t[160];
    std::snprintf(t, sizeof t, "GroupList is full!\r\n(Maximum: %d reached)\r\nFunction aborted.", kMaxGroups);
    Notify(t, "Add a new group");
    return -1;
  }
  std::string lower = plat::AsciiLower(name ? name : "");
  // A name the next load would ignore, or one that cannot be a directory,
  // never enters the table.
  if (!GroupNameSafe(lower) || lower.size() < 3 || lower[0] == '#' || lower[0] == ';' || lower[0] == ' ') {
    eprint("AddNewGroup(): Illegal group name refused (%s)\r\n", lower.c_str());
    return -2;
  }
  if (GetGroupNumber(lower)) {
    std::string t = "This groupname exists already:\r\n\r\n " + lower;
    Notify(t.c_str(), "Add a new group");
    return 1;
  }
  long code = GetGroupCode(lower.c_str());
  if (code <= 0) return -4;
  if (!plat::MakeDirs(GroupDir(lower))) eprint("Group Directory could not be created. Possibly exists already.\r\n");

  int n = ++group_anz;
  GroupEntryInit(n, lower);
  grp_code[n] = code;
  grp_visible[n] = visible;
  grp_autoload[n] = autoload;
  grp_usenet[n] = usenet;
  grp_base[n] = int(base_default);
  grp_downmode[n] = 1;
  SetGroupCreation(n);
  GroupOptionsClear();

  if (WriteGroupListNew() != 0) {
    Notify("Writing the server-grouplist failed!\r\nRepair is necessary!", "Add a new group");
    return -4;
  }
  if (GroupDataWrite(n) != 0) {
    Notify("Writing the group initial data failed!\r\nRepair is necessary!", "Add a new group");
    return -4;
  }
  GroupOptionsWrite(n);
  return 0;
}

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
  if (n == 0) return DeleteGroup(name);
  std::string bin = plat::PathIn(plat::Dir::Start, "deleted.grp");
  plat::MakeDirs(bin);
  std::string target = plat::JoinPath(bin, grp_name[n]);
  int rc = plat::MoveNoReplace(GroupDir(grp_name[n]), target);
  for (int i = 1; rc == EEXIST && i < 100; ++i) {
    std::string t = target + "_" + std::to_string(i);
    rc = plat::MoveNoReplace(GroupDir(grp_name[n]), t);
    if (rc == 0) eprint("Delete group(%s): Group existed before as deleted. Renamed to: (%s)\r\n", name, t.c_str());
  }
  if (rc == EEXIST) {
    Notify("Delete group failed!\r\n\r\nAlready 100 copies exists !", "Delete group");
    return 3;
  }
  if (rc != 0 && rc != ENOENT) {
    char t[80];
    std::snprintf(t, sizeof t, "Could not delete the group. Reason: %d ", rc);
    Notify(t, "Delete group");
    return 3;
  }
  rc = DeleteGroup(name);
  if (rc == 0) WriteGroupListNew();
  return rc;
}

void SwapGroups(int a, int b) {
  if (a < 1 || b < 1 || a > group_anz || b > group_anz || a == b) return;
  GroupTablesSwap(a, b);
}

void GroupDataCopy(int from, int to) {
  grp_autoload[to] = grp_autoload[from];
  grp_usenet[to] = grp_usenet[from];
  grp_downmode[to] = grp_downmode[from];
  grp_downopt[to] = grp_downopt[from];
  grp_visible[to] = grp_visible[from];
  grp_friends[to] = grp_friends[from];
  grp_base[to] = grp_base[from];
  grp_exmode[to] = grp_exmode[from];
  grp_moderated[to] = grp_moderated[from];
  grp_expost[to] = grp_expost[from];
  grp_exfeed[to] = grp_exfeed[from];
  grp_modmail[to] = grp_modmail[from];
  grp_owngood[to] = grp_owngood[from];
  grp_ownfile[to] = grp_ownfile[from];
  grp_autodecode[to] = grp_autodecode[from];
  grp_autoadd[to] = grp_autoadd[from];
  grp_ownfilename[to] = grp_ownfilename[from];
}
