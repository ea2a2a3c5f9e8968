// Feeds arbitrary bytes to the command interpreter as what a caller sent:
// the first byte chooses the slot's state and switches, the rest goes through
// the line buffer in pieces of varying size. Replies go to a socket pair that
// is drained after each piece.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "conn/slots.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "server/listen.h"
#include "server/nntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    char tmpl[] = "/tmp/orvalt-nntp-fuzz-XXXXXX";
    plat::SetStartDir(mkdtemp(tmpl));
    plat::ResetDirs();
    ready = true;
  }
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  ResetAllSockets();
  fsServ = -1;
  access_selective = mode & 1;
  access_orvalt = (mode >> 1) & 1;
  access_reader = (mode >> 2) & 1;
  flag_orvalt_only = (mode >> 3) & 1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  cs[1].sUse = 1;
  cs[1].sId = sv[0];
  cs[1].sMode = mode & 0x10 ? kSlotAuth : kSlotReady;
  cs[1].sAuth = (mode >> 5) & 1;
  cs[1].sIP = 0x0200000A;  // 10.0.0.2, an outside caller
  ++sAnz;
  char sink[65536];
  for (size_t pos = 0; pos < size && cs[1].sUse > 0;) {
    size_t piece = 1 + (data[pos] % 64);
    if (piece > size - pos) piece = size - pos;
    cs[1].sTelnet.append(reinterpret_cast<const char*>(data + pos), piece);
    pos += piece;
    NntpResume(1);
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    if (cs[1].sMode != kSlotReady && cs[1].sMode != kSlotAuth) cs[1].sMode = kSlotReady;  // keep interpreting
    cs[1].sOutQ.clear();
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
