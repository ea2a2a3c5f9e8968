// The per-host files in the jobs folder: "multi%d.ini" defines a Usenet
// server (section "default"), "multi%d.gtx" lists the groups of a host that
// serves only its own groups, one name a line. Both are read and written by
// the file number N (1..50). The "multi" files hold a password: they are
// created mode 0600 and the password never reaches a log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "upstream/sessions/hosts.h"

namespace {

// Mode for every "multi" file write, since the file holds the password.
constexpr unsigned kSecretMode = 0600;

std::string MultiPath(int file) { return HostFilePath(file, "ini"); }
std::string GroupsPath(int file) { return HostFilePath(file, "gtx"); }

// A missing key gives def; a value longer than kIniValueMax is cut to that length.
std::string Str(const std::string& path, const char* key, const char* def = "") {
  std::string v;
  if (!plat::IniRead(path, "default", key, v)) return def;
  if (v.size() > plat::kIniValueMax) v.resize(plat::kIniValueMax);
  return v;
}

// def applies only to a missing key; a key that is present but empty or not numeric reads as 0.
int Num(const std::string& path, const char* key, int def) {
  std::string v;
  if (!plat::IniRead(path, "default", key, v)) return def;
  return int(std::strtol(v.c_str(), nullptr, 10));
}

constexpr int kPortNntps = 563;

// The configured NNTP port, or 119 when none is set.
int DefaultPort() { return portNntp > 0 ? int(portNntp) : 119; }

// farm is held to 0..kFarms and pipeline to 1..kPipelineMax, both when reading and when writing.
int ClampFarm(int farm) { return farm < 0 ? 0 : farm > kFarms ? kFarms : farm; }
int ClampPipeline(long v) { return v < 1 ? 1 : v > kPipelineMax ? kPipelineMax : int(v); }

// The same shortcut HostAdd gives: a digit for 1..9, then 'a' for 10, 'b' for 11.
std::string HostChar(int n) { return n <= 9 ? std::string(1, char('0' + n)) : std::string(1, char('a' + (n - 10))); }

// The switches that a "multi" file sets in the record.
void ApplySwitches(AHOST2& h, const MultiParams& p) {
  // disconf keeps the configured disable value beside disable, which HostOff and HostKill change
  // at run time.
  h.nohead = p.nohead;
  h.nobody = p.nobody;
  h.disable = p.disable;
  h.disconf = p.disable;
  h.owngroups = p.owngroups;
  h.prio = p.prio;
  h.hide = p.hide;
  h.root = p.root;
  h.fixip = p.fixip;
  h.hdonly = p.hdonly;
  h.filler = p.filler;
  h.modhost = p.modhost;
  h.nolist = p.nolist;
  h.nokill = p.nokill;
  h.farm = ClampFarm(p.farm);
  h.maxcon = p.maxcon;
  h.noasync = p.noasync;
  h.pipeline = ClampPipeline(p.pipeline);
  h.ilimit = p.ilimit;
  h.olimit = p.olimit;
  h.auth = p.auth;
  h.user = p.auth ? p.user : "<nouser>";
  h.pass = p.auth ? p.pass : "<nopass>";
  // With tls unset (-1), TLS is on exactly when the port is 563; an explicit 0 or 1 wins.
  h.tls = p.tls >= 0 ? p.tls : p.port == kPortNntps;
  h.tls_verify = p.tls_verify;
  h.tls_ca = p.tls_ca;
  h.tls_pin = p.tls_pin;
}

// `prio` defaults to what HostAdd chose (5, or 6 for a name without a dot).
void ReadSwitches(const std::string& path, MultiParams& p, int prio) {
  // Every switch is read with its default, so a file lacking keys still gives a full set. tls
  // defaults to -1, which ApplySwitches decides by port.
  p.disable = Num(path, "disable", 0);
  p.nohead = Num(path, "nohead", 0);
  p.nobody = Num(path, "nobody", 0);
  p.owngroups = Num(path, "owngroups", 0);
  p.shortcut = Str(path, "shortcut");
  p.prio = Num(path, "prio", prio);
  p.hide = Num(path, "hide", 0);
  p.root = Num(path, "root", 0);
  p.fixip = Num(path, "fixip", 0);
  p.hdonly = Num(path, "hdonly", 0);
  p.filler = Num(path, "filler", 0);
  p.modhost = Num(path, "modhost", 0);
  p.nolist = Num(path, "nolist", 0);
  p.nokill = Num(path, "nokill", 0);
  p.ilimit = Num(path, "ilimit", 0);
  p.olimit = Num(path, "olimit", 0);
  p.farm = ClampFarm(Num(path, "farm", 0));
  p.maxcon = Num(path, "maxcon", 0);
  p.noasync = Num(path, "noasync", 0);
  p.pipeline = ClampPipeline(Num(path, "pipeline", kPipelineDefault));
  p.tls = Num(path, "tls", -1);
  p.tls_verify = Num(path, "tls_verify", 1);
  p.tls_ca = Str(path, "tls_ca");
  p.tls_pin = Str(path, "tls_pin");
}

}  // namespace

// File 3 with "gtx", for example, gives multi3.gtx in the jobs folder.
std::string HostFilePath(long file, const char* ext) {
  char b[48];
  std::snprintf(b, sizeof b, "multi%ld.%s", file, ext);
  return plat::PathIn(plat::Dir::Jobs, b);
}

// The first in-use record loaded from this file number; 0 when none is.
int HostOfFile(int file) {
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].ini == file) return n;
  return 0;
}

int LoadUsenetHosts() {
  for (int file = 1; file <= kMultiFiles; ++file) {
    std::string path = MultiPath(file);
    if (!plat::FileExists(path)) continue;
    MultiParams p;
    p.server = Str(path, "server");
    if (p.server.empty()) continue;
    p.port = Num(path, "port", DefaultPort());
    p.auth = Num(path, "auth", 0);
    if (p.auth) {
      p.user = Str(path, "user");
      p.pass = Str(path, "pass");
      if (p.user.empty() || p.pass.empty()) continue;
    }
    char ips[32];
    std::snprintf(ips, sizeof ips, "UseNet-%d", file);
    if (HostAdd(p.server.c_str(), ips, p.port, "Usenet", kHostUsenet) != 0) continue;
    int n = LastHostAdded();
    AHOST2& h = host[n];
    // A name with neither a dot nor a colon is marked unreachable; the colon lets IPv6 literals
    // count as addresses.
    if (p.server.find_first_of(".:") == std::string::npos) h.mode = kHostUsenetNA;
    // The switches are read only after HostAdd, so prio defaults to the value HostAdd chose for
    // the name.
    ReadSwitches(path, p, h.prio);
    ApplySwitches(h, p);
    h.shortcut = p.shortcut.empty() ? HostChar(n) : p.shortcut;
    h.ini = file;
    // The root switch overrides both Usenet modes.
    if (h.root) h.mode = kHostRoot;
    // A list kept while owngroups is off is loaded too: switching it on
    // later must not start from an empty list.
    if (h.owngroups || plat::FileExists(GroupsPath(file))) LoadHostGroups(n, file);
  }
  return 0;
}

// Without a file it returns 1 and clears only the server, port and credentials; other fields of p
// keep what the caller had. With a file it returns 0, and the port defaults to 119.
int GetMultiParameters(int file, MultiParams& p) {
  std::string path = MultiPath(file);
  if (!plat::FileExists(path)) {
    if (aDsp) print("No MultiDownload-Parameters found (%s) Use NULL.\r\n", path.c_str());
    p.server.clear();
    p.port = 0;
    p.auth = 0;
    p.user.clear();
    p.pass.clear();
    return 1;
  }
  print("Read Parameters(%s)\r\n", path.c_str());
  p.server = Str(path, "server");
  p.port = Num(path, "port", 119);
  p.auth = Num(path, "auth", 0);
  p.user = Str(path, "user");
  p.pass = Str(path, "pass");
  std::string ng = Str(path, "newsgroup", "*default");
  // Any value but "*multi", including the default "*default", becomes "*usenet".
  p.newsgroup = ng == "*multi" ? "*multi" : "*usenet";
  ReadSwitches(path, p, 5);
  return 0;
}

int PutMultiParameters(int file, const MultiParams& p) {
  if (file < 1 || file > kMultiFiles) return -1;
  std::string path = MultiPath(file);
  plat::MakeDirs(plat::DirPath(plat::Dir::Jobs));
  // Each key is written by its own IniWrite call with owner-only mode; a failing write is not
  // reported.
  auto put = [&](const char* key, const std::string& v) {
    plat::IniWrite(path, "default", key, v.c_str(), kSecretMode);
  };
  auto num = [&](const char* key, int v) { put(key, std::to_string(v)); };
  put("server", p.server);
  num("port", p.port);
  num("auth", p.auth);
  put("user", p.user);
  put("pass", p.pass);
  put("newsgroup", p.newsgroup == "*multi" ? "*multi" : "*usenet");
  num("disable", p.disable);
  num("nohead", p.nohead);
  num("nobody", p.nobody);
  num("owngroups", p.owngroups);
  put("shortcut", p.shortcut);
  num("prio", p.prio);
  num("hide", p.hide);
  num("root", p.root);
  num("fixip", p.fixip);
  num("hdonly", p.hdonly);
  num("filler", p.filler);
  num("modhost", p.modhost);
  num("nolist", p.nolist);
  num("nokill", p.nokill);
  num("ilimit", p.ilimit);
  num("olimit", p.olimit);
  num("farm", ClampFarm(p.farm));
  num("maxcon", p.maxcon);
  num("noasync", p.noasync);
  num("pipeline", ClampPipeline(p.pipeline));
  // An unset tls writes no key.
  if (p.tls >= 0) num("tls", p.tls);
  num("tls_verify", p.tls_verify);
  put("tls_ca", p.tls_ca);
  put("tls_pin", p.tls_pin);

  // The file's own identifier as the address, as at loading: a shared
  // placeholder address would make the next new host take this one out.
  char ips[32];
  std::snprintf(ips, sizeof ips, "UseNet-%d", file);
  // The running record is found by file number, not by name, so a changed server name updates the
  // same record.
  int n = HostOfFile(file);
  if (n == 0) {
    print("Host not yet in our hostlist. Adding now.\r\n");
    if (HostAdd(p.server.c_str(), ips, p.port, "New Usenet host", kHostUsenet) != 0) {
      eprint("Could not add this host (%s) !\r\n", p.server.c_str());
      return -1;
    }
    n = LastHostAdded();
  }
  print("Modify the actual host #%d\r\n", n);
  AHOST2& h = host[n];
  ApplySwitches(h, p);
  h.shortcut = p.shortcut.empty() ? HostChar(n) : p.shortcut;
  h.name = p.server;
  h.ips = ips;
  h.port = p.port;
  h.ini = file;
  // Unlike loading, the mode is set again in full, so a record marked unreachable returns to
  // Usenet when its name has a dot or colon.
  if (h.root)
    h.mode = kHostRoot;
  else
    h.mode = p.server.find_first_of(".:") == std::string::npos ? kHostUsenetNA : kHostUsenet;
  if (h.owngroups || plat::FileExists(GroupsPath(file))) LoadHostGroups(n, file);
  return 0;
}

int LoadHostGroups(int n, int file) {
  // Rows exist only for hosts 1..kHostGroupRows; a higher or non-positive number returns 2 with no
  // row touched.
  if (n > kHostGroupRows) {
    print("Special grouplist for host #%d: max nr is 50!\r\n", n);
    return 2;
  }
  if (n < 1) return 2;
  // The row is cleared before reading, so a missing file leaves an empty list and returns 1.
  std::memset(host_grp[n], 0, sizeof host_grp[n]);
  std::string path = GroupsPath(file);
  std::string text;
  if (!plat::ReadFile(path, text)) {
    print("Specific grouplist for host#%d (%s) not found (%s)\r\n", n, host[n].name.c_str(), path.c_str());
    return 1;
  }
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty()) continue;
    int g = GetGroupNumber(line);
    // Names that are not local groups are logged and skipped.
    if (g < 1) {
      print("Specific group not found host#%d ini#%d (%s)\r\n", n, file, line.c_str());
      continue;
    }
    // The table has room for groups 1..999; later groups have no flag.
    if (g < kHostGroupCols) host_grp[n][g] = 1;
  }
  return 0;
}

int SaveHostGroups(int n) {
  // Needs a host with a row and a file number; 1 for a bad host or a failed write.
  if (n < 1 || n > kHostGroupRows || n > MAXHOST || host[n].ini < 1) return 1;
  std::string text;
  // Stops at the last existing group or the table's last column, whichever comes first, writing
  // one name per CRLF line.
  for (int g = 1; g < kHostGroupCols && g <= group_anz; ++g)
    if (host_grp[n][g]) text += grp[g].grp_name + "\r\n";
  plat::MakeDirs(plat::DirPath(plat::Dir::Jobs));
  return plat::WriteFileAtomic(GroupsPath(host[n].ini), text) ? 0 : 1;
}

// Counts the names of the comma list that also appear in MyCommunity, ignoring spaces around names
// and empty entries. For example, "a, b,,c" against "c,b" gives 2 and matched "b,c,", each match
// followed by a comma.
int CheckCommunity(const char* list, std::string& matched) {
  matched.clear();
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    size_t at = 0;
    // Runs while at <= size so the piece after the last comma is split off too; at then steps past
    // the end.
    while (at <= s.size()) {
      size_t c = s.find(',', at);
      if (c == std::string_view::npos) c = s.size();
      std::string_view part = s.substr(at, c - at);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
      at = c + 1;
    }
    return out;
  };
  int count = 0;
  std::vector<std::string> own = split(MyCommunity);
  // A name given twice in list counts twice; the inner break stops at its first match in the own
  // list.
  for (const std::string& name : split(list ? list : ""))
    for (const std::string& mine : own)
      if (name == mine) {
        print("Matching community (%s)\r\n", name.c_str());
        matched += name + ",";
        ++count;
        break;
      }
  return count;
}
