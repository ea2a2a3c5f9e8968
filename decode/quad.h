// UU and base64 line decoding (quads of four characters into three bytes
// through kUuTable or kMimeTable) with the report of illegal characters. The caller's
// decode loop picks the lines and handles "end", separators and boundaries.
#pragma once
#include <cstdint>

#include "decode/decode_state.h"

// Per-attachment counters; QuadStart resets them when an attachment begins.
struct QuadState {
  int ichar = 0;                 // illegal characters reported
  int pads = 0;                  // base64 "=" seen at quad positions 2 to 4
  int errquads = 0;              // checked quads after which ichar was non-zero, while a
                                 // clean copy is made (the caller adds them to its error flag)
  char carry[4] = {0, 0, 0, 0};  // base64 characters of a quad that spans lines
  int carry_len = 0;
  bool clean = false;  // a clean copy is made
};
void QuadStart(QuadState& q, bool clean);

// One UU line: returns the bytes written to `out` (at
// most 63; `out` must hold 66), or -1 when the length character is illegal. Characters missing
// at the end of a short line count as zero bits.
int UuDecodeLine(const char* line, int len, uint8_t* out, QuadState& q);

// One base64 line: returns the bytes written to `out`
// (at most 3 * (len + 3) / 4). Characters after the last whole quad wait for
// the next line. *complete is set once a pad "=" was seen.
int MimeDecodeLine(const char* line, int len, uint8_t* out, QuadState& q, bool* complete);
// At the end of an attachment: the bytes of an unpadded last quad (0 to 2).
int MimeFlush(uint8_t* out, QuadState& q);

// At the end of an attachment: with illegal characters, appends "(iChar)" to
// st.attname, logs it and returns true (the caller sets its warning).
bool IcharFinish(const QuadState& q, DecodeState& st);
