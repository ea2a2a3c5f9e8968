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

void SyncReader::LetEventsThrough() {
  if (std::chrono::steady_clock::now() - events_at_ < kEventsEvery) return;
  for (int i = 0; i < kEventsAtOnce && Pump(0); ++i) {
  }
  events_at_ = std::chrono::steady_clock::now();
}

bool SyncReader::TimedOut(long since) {
  const long limit = def_timeout > 0 ? def_timeout : 60;
  if (std::time(nullptr) - since < limit) return false;
  std::string held = in_.TakeAll();
  print("(%d) InBuf: TIMEOUT (%ld secs) on host (%s)\r\n", slot_, limit, cs[slot_].asHostName.c_str());
  print("%s\r\n", held.substr(0, 200).c_str());
  return true;
}

int SyncReader::Fill(long since) {
  for (;;) {
    LetEventsThrough();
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
      // Bytes alone are no progress: the time-out counts from the start of
      // the line, however fast its bytes come.
      return TimedOut(since) ? 1 : 0;
    }
    if (n == 0 || err != plat::kWouldBlock) return 2;
    if (stop_sucking == 2) return 3;
    if (TimedOut(since)) return 1;
    LogFlush();  // waiting for the provider: make the log readable meanwhile
    Pump(100);
    events_at_ = std::chrono::steady_clock::now();
  }
}

int SyncReader::Line(std::string& out) {
  long since = long(std::time(nullptr));
  for (;;) {
    LineAssembler::Got got = in_.Line(out);
    if (got == LineAssembler::Got::Line) return 0;
    if (got == LineAssembler::Got::TooLong) {
      eprint("(%d) [%s] Reply line longer than %zu bytes: pass ended\r\n", slot_, cs[slot_].asHostName.c_str(),
             LineAssembler::kReplyMax);
      return 2;
    }
    if (int rc = Fill(since); rc != 0) return rc;
  }
}

int SyncReader::ListLine(std::string& out) {
  long since = long(std::time(nullptr));
  for (;;) {
    LineAssembler::Got got = in_.Line(out, LineAssembler::kListLineMax);
    if (got == LineAssembler::Got::Line) return 0;
    if (got == LineAssembler::Got::TooLong)
      eprint("(%d) [%s] Line longer than %zu bytes dropped\r\n", slot_, cs[slot_].asHostName.c_str(),
             LineAssembler::kListLineMax);
    else if (int rc = Fill(since); rc != 0)
      return rc;
  }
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
