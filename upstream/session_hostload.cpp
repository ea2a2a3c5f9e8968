// Loading the configured Usenet servers from their "multi" files, with the
// fields the host record holds so far.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

namespace {
std::string Key(const std::string& path, const char* key) {
  std::string v;
  plat::IniRead(path, "default", key, v);
  return v;
}
long Num(const std::string& path, const char* key, long def) {
  std::string v;
  return plat::IniRead(path, "default", key, v) && !v.empty() ? std::atol(v.c_str()) : def;
}
}  // namespace

// Reads multi1.ini to multi50.ini in the jobs folder. A missing file, an empty server, or auth
// without both user and pass skips that number, and a port of 0 or less falls back to the NNTP
// port.
void LoadUsenetHosts() {
  for (int N = 1; N <= 50; ++N) {
    char name[32];
    std::snprintf(name, sizeof name, "multi%d.ini", N);
    std::string path = plat::PathIn(plat::Dir::Jobs, name);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) continue;
    std::fclose(f);
    std::string server = Key(path, "server");
    if (server.empty()) continue;
    int port = int(Num(path, "port", portNntp));
    if (port <= 0) port = int(portNntp);
    int auth = int(Num(path, "auth", 0));
    std::string user, pass;
    if (auth) {
      user = Key(path, "user");
      pass = Key(path, "pass");
      if (user.empty() || pass.empty()) continue;
    }
    char ips[32];
    // The address is the file's own "UseNet-N" marker, so two servers never share one and HostAdd
    // does not take one out for the other.
    std::snprintf(ips, sizeof ips, "UseNet-%d", N);
    if (HostAdd(server.c_str(), ips, port, "Usenet", kHostUsenet) != 0) continue;
    int n = LastHostAdded();
    AHOST2& h = host[n];
    // A server name without a dot is marked unreachable; the root switch later overrides both
    // modes.
    if (!std::strchr(server.c_str(), '.')) h.mode = kHostUsenetNA;
    h.disable = int(Num(path, "disable", 0));
    std::string sc = Key(path, "shortcut");
    if (!sc.empty()) h.shortcut = sc;
    h.prio = int(Num(path, "prio", 5));
    h.fixip = int(Num(path, "fixip", 0));
    // ini links the record to its file number, which HostOff uses to keep the record instead of
    // freeing it.
    h.ini = N;
    h.auth = auth;
    // Without auth the credentials are fixed markers rather than empty strings.
    h.user = auth ? user : "<nouser>";
    h.pass = auth ? pass : "<nopass>";
    if (Num(path, "root", 0)) h.mode = kHostRoot;
  }
}
