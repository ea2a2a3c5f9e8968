// The reader of the synchronous passes (overview and bodies): they borrow a
// logged-in connection (state 400) and read it themselves through the slot's
// transport (plain or TLS), waiting up to "timeout" seconds for each line
// while other events are handled.
#pragma once
#include <string>

#include "upstream/sessions/line_assembler.h"

class SyncReader {
 public:
  SyncReader(int slot, int sock) : slot_(slot), sock_(sock) {}
  // Results of Line and Data: 0 got one, 1 time-out, 2 closed or failed,
  // 3 stopped by the user.
  int Line(std::string& out);
  // For multi-line data: a complete line (`partial` false) or a piece of a
  // long line whose rest comes later (`partial` true).
  int Data(std::string& out, bool& partial);

 private:
  // Waits for more bytes: 0 some came, else as above.
  int Fill(long& since);
  bool Alive() const;
  int slot_, sock_;
  LineAssembler in_;
};
