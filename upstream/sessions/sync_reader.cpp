#include "upstream/sessions/sync_reader.h"

#include <ctime>
#include <string_view>

#include "conn/tls.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/events.h"
#include "upstream/sessions/session.h"

namespace {
constexpr size_t kReadMax = 8192;
}

bool SyncReader::Alive() const { return cs[slot_].sUse > 0 && cs[slot_].sId == sock_ && cs[slot_].asMode == kAsSyncXover; }

int SyncReader::Fill(long& since) {
  const long limit = def_timeout > 0 ? def_timeout : 60;
  for (;;) {
    if (!Alive()) return 2;
    // The pass keeps its own time-out; the slot's idle countdown waits.
    cs[slot_].sTimerAct = down_idle_time > 0 ? down_idle_time : 300;
    char buf[kReadMax];
    int err = 0;
    // Through the slot's transport: on TLS the decrypted stream, and first
    // what already waits in the session, which no socket event announces.
    int n = SlotRecv(slot_, buf, sizeof buf, &err);
    if (n > 0) {
      // As on the engine's reads: a reply's last piece must not wait for
      // our delayed acknowledgement.
      plat::QuickAck(sock_);
      cs[slot_].sTrafin += n;
      cs[slot_].sDownload = 1;
      in_.Feed(std::string_view(buf, size_t(n)));
      since = long(std::time(nullptr));
      return 0;
    }
    if (n == 0 || err != plat::kWouldBlock) return 2;
    if (stop_sucking == 2) return 3;
    if (std::time(nullptr) - since >= limit) {
      std::string held = in_.TakeAll();
      print("(%d) InBuf: TIMEOUT (%ld secs) on host (%s)\r\n", slot_, limit, cs[slot_].asHostName.c_str());
      print("%s\r\n", held.substr(0, 200).c_str());
      return 1;
    }
    Pump(100);
  }
}

int SyncReader::Line(std::string& out) {
  long since = long(std::time(nullptr));
  while (!in_.Line(out))
    if (int rc = Fill(since); rc != 0) return rc;
  return 0;
}

int SyncReader::Data(std::string& out, bool& partial) {
  long since = long(std::time(nullptr));
  bool continued = false;
  for (;;) {
    LineAssembler::Piece p = in_.Data(out, continued);
    if (p != LineAssembler::Piece::None) {
      partial = p == LineAssembler::Piece::Partial;
      return 0;
    }
    if (int rc = Fill(since); rc != 0) return rc;
  }
}
