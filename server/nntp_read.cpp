// Greeting and the reading of command lines: bytes go into the slot's line
// buffer, and every complete line is executed in order once the slot is
// ready for commands.
#include <cstdio>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "server/nntp.h"
#include "server/post.h"

namespace {

constexpr int kMyBuild = 2016;
constexpr size_t kReadMax = 8192;
// Unread commands kept per slot; beyond this the socket is not read until
// the slot catches up (the caller's sends then wait in its own buffers).
constexpr size_t kPendingMax = 64 * 1024;
enum : int { kSkipping = 1, kReadPaused = 2 };

bool Ready(int slot) {
  return cs[slot].sUse > 0 && (cs[slot].sMode == kSlotReady || cs[slot].sMode == kSlotAuth) && cs[slot].sOutQ.empty();
}

void ShowInput(int slot, const char* data, size_t n) {
  if (n >= 256) {
    Status(slot, "Data:", (std::to_string(n) + " bytes").c_str());
    if (ioDsp) print("-->(%d): Large Input (%ld bytes)\r\n", slot, long(n));
    return;
  }
  std::string text(data, n);
  MaskSecrets(text);  // the status line shows no password either
  Status(slot, ":", text.c_str());
  if (ioDsp) print("-->(%d): [%s]\r\n", slot, text.c_str());
}

void TooLong(int slot, std::string_view line) {
  eprint("! Incoming NNTP-Commandline has more than 1000 chars:\r\n");
  std::string shown(line.substr(0, 1000));
  eprint("%s\r\n", shown.c_str());
  eprint("Server answered 501 and ignored the command.\r\n");
  cOut(slot, cs[slot].sId, "501 Your command was faaar too long !\r\n");
}

}  // namespace

void NntpGreeting(int slot) {
  SetMode(slot, cs[slot].sAuth ? kSlotAuth : kSlotReady, nullptr);
  char reply[400];
  if (flag_mode_server)
    std::snprintf(reply, sizeof reply, "200 server orvalt - posting ok\r\n");
  else
    std::snprintf(reply, sizeof reply, "200 Orvalt <%s> ver%d bw%ld,%d Posting OK\r\n", MyName, kMyBuild, send_bytes,
                  share_anz == 0 ? 1 : share_anz);
  cOut(slot, cs[slot].sId, reply);
  Status(slot, "> ", reply);
  NntpResume(slot);
}

void NntpRead(int slot) {
  if (cs[slot].sMode == kSlotPosting) {
    ServerPacedRead(slot);  // the posting's data is read by the intake
    return;
  }
  if (cs[slot].sTelnet.size() >= kPendingMax) {
    cs[slot].sSkipLine |= kReadPaused;  // read again when the buffer drained
    return;
  }
  char buf[kReadMax];
  int err = 0;
  int n = SlotRecv(slot, buf, sizeof buf, &err);
  if (n < 0) {
    if (err != plat::kWouldBlock) eprint("! WinSock-Error in RECV: %d (%d)!\r\n", err, slot);
    return;
  }
  if (n == 0) return;  // the close notification follows
  ShowInput(slot, buf, size_t(n));
  cs[slot].sTrafin += n;
  switch (cs[slot].sMode) {
    case kSlotClosing:
      cOut(slot, cs[slot].sId, "400 Your connection is closed.\r\n");
      return;
    case kSlotClosingPeer:
      cOut(slot, cs[slot].sId, "502 Just Orvalt-Servers allowed here.\r\n");
      return;
    case kSlotAccepted:
    case kSlotReady:
    case kSlotAuth:
    // A transfer in progress: the commands wait their turn (pipelining).
    case kSlotSendPaced:
    case kSlotSendBlocked:
    case kSlotXover:
    case kSlotXoverIndex:
    case kSlotWaitOrder:
      cs[slot].sTelnet.append(buf, size_t(n));
      NntpResume(slot);
      return;
    default:
      eprint("(%d) Socket-Mode not defined for FD_READ: %ld !\r\n", slot, long(cs[slot].sMode));
      ErrorClose(slot);
  }
}

void NntpWritable(int slot) { NntpResume(slot); }

void NntpResume(int slot) {
  while (Ready(slot)) {
    std::string& buf = cs[slot].sTelnet;
    size_t lf = buf.find('\n');
    if (cs[slot].sSkipLine & kSkipping) {
      // The rest of a line already refused as too long.
      if (lf == std::string::npos) {
        buf.clear();
        break;
      }
      buf.erase(0, lf + 1);
      cs[slot].sSkipLine &= ~kSkipping;
      continue;
    }
    if (lf == std::string::npos) {
      if (buf.size() > kNntpLineMax) {
        TooLong(slot, buf);
        buf.clear();
        cs[slot].sSkipLine |= kSkipping;
        continue;
      }
      break;  // the rest of the line comes with a later read
    }
    std::string line = buf.substr(0, lf + 1);
    buf.erase(0, lf + 1);
    if (line.size() > kNntpLineMax) {
      TooLong(slot, line);
      continue;
    }
    line.resize(line.find_first_of("\r\n"));
    NntpCommand(slot, line);
  }
  if (cs[slot].sUse > 0 && (cs[slot].sSkipLine & kReadPaused) && cs[slot].sTelnet.size() < kPendingMax) {
    cs[slot].sSkipLine &= ~kReadPaused;
    NntpRead(slot);
  }
}
