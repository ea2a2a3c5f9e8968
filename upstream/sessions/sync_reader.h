// The reader of the synchronous passes (overview and bodies): they borrow a
// logged-in connection (state 400) and read it themselves through the slot's
// transport (plain or TLS), waiting up to "timeout" seconds for each line
// while other events are handled.
#pragma once
#include <chrono>
#include <string>

#include "upstream/sessions/line_assembler.h"

class SyncReader {
 public:
  SyncReader(int slot, int sock) : slot_(slot), sock_(sock) {}
  // Results of Line, ListLine and Data: 0 got one, 1 time-out, 2 closed or
  // failed, 3 stopped by the user.
  // A status line; one longer than LineAssembler::kReplyMax fails the pass.
  int Line(std::string& out);
  // A line of a listing read whole (overview, group list); one longer than
  // LineAssembler::kListLineMax is dropped with a log line.
  int ListLine(std::string& out);
  // For multi-line data: a complete line (`partial` false) or a piece of a
  // long line whose rest comes later (`partial` true).
  int Data(std::string& out, bool& partial);

 private:
  // Waits for more bytes: 0 some came, else as above. `since`: when the
  // line being waited for was first asked for.
  int Fill(long since);
  // True (logged) when "timeout" seconds have passed since `since`.
  bool TimedOut(long since);
  bool Alive() const;
  // Handles the events waiting when kEventsEvery has passed since the last
  // time: a provider that keeps the socket full cannot hold the one thread.
  void LetEventsThrough();
  static constexpr std::chrono::milliseconds kEventsEvery{5};
  static constexpr int kEventsAtOnce = 64;  // so that events cannot hold the pass either
  int slot_, sock_;
  LineAssembler in_;
  std::chrono::steady_clock::time_point events_at_ = std::chrono::steady_clock::now();
};
