/*
 * Takes a host out of service, by number, after a refused login or article or after a failed
 * connection. HostKill also writes the "disable" switch to the host's "multi" file, so loading
 * keeps the host off.
 */
#include "upstream/session_hosts.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "upstream/hosts.h"

namespace {
bool Valid(int n) { return n >= 1 && n <= MAXHOST && n <= kHostLimit && host[n].mode != kHostFree; }

std::string MultiFile(int ini) {
  char name[32];
  std::snprintf(name, sizeof name, "multi%d.ini", ini);
  return plat::PathIn(plat::Dir::Jobs, name);
}
}  // namespace

int HostKill(int slot, int n) {
  if (!Valid(n)) {
    eprint("HostKill(%d - %s): Unknown host - no entry found.\r\n", slot,
           n >= 0 && n <= kHostLimit ? host[n].name.c_str() : "");
    return 1;
  }
  AHOST2& h = host[n];
  eprint("HostKill(%s): Host no longer accessed: %s\r\n", h.name.c_str(), h.ips.c_str());
  // disable becomes exactly 4, replacing any bits set before.
  h.disable = 4;
  if (h.mode == kHostPeer || h.mode == kHostWatch) h.mode = kHostGone;
  // The file holds the password: it keeps the owner-only mode.
  if (h.ini > 0) plat::IniWrite(MultiFile(h.ini), "default", "disable", "1", 0600);
  return 0;
}

void DownloadServerError(int n) {
  if (!Valid(n)) return;
  AHOST2& h = host[n];
  if (h.mode == kHostUsenet || h.mode == kHostRoot) {
    h.mode = kHostUsenetNA;
    // The address becomes the "ConnFail" marker; no host is freed here.
    h.ips = "ConnFail";
  } else if (h.mode == kHostPeer || h.mode == kHostWatch || h.mode == kHostIdle || h.mode == kHostBack) {
    h.mode = h.ini > 0 ? kHostUsenetNA : kHostGone;
  }
}
