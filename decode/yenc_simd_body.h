// The block loops of the vector yEnc kernels, included by each instruction-set
// file after it has defined ORV_TARGET and, in an anonymous namespace:
//   Masks LoadMasks(const uint8_t* p)   bit masks of "=", CR, LF, "." in 64 bytes
//   size_t Emit(uint8_t* out, const uint8_t* p, uint64_t keep, uint64_t escaped)
//       writes the kept bytes of 64 minus 42 (minus 64 more where escaped)
//   size_t EncodeSteps(uint8_t* out, const uint8_t* in, size_t len, size_t& i,
//                      int& col, int line)
//       encodes whole vector steps while they fit; the portable loop ends it.
// Everything here has internal linkage, so each file gets its own copy
// compiled for its instruction set.
#pragma once

namespace {

// Decode in 64-byte blocks. A block is done by masks when it holds no "=="
// and no "=" at a line end (neither occurs in a sound encoding); otherwise the
// portable loop does that block with the same state.
ORV_TARGET size_t DecodeBody(uint8_t* out, const uint8_t* in, size_t len, bool* bad) {
  YdecState st;
  size_t i = 0, o = 0;
  while (i + 64 <= len) {
    const Masks m = LoadMasks(in + i);
    const uint64_t carry = st.escape ? 1 : 0;
    const int nb = i + 64 < len ? in[i + 64] : -1;
    const uint64_t next_lf = (m.lf >> 1) | (static_cast<uint64_t>(nb == '\n') << 63);
    const uint64_t escaped = (m.eq << 1) | carry;
    const uint64_t cr_lf = m.cr & next_lf;
    if ((m.eq & escaped) | (escaped & (m.lf | cr_lf))) {
      o += YdecPortableFrom(out + o, in, len, i, i + 64, st, bad);
      if (*bad) return o;
      i += 64;
      continue;
    }
    const uint64_t starts = (m.lf << 1) | (st.line_start ? 1 : 0);
    const uint64_t next_dot = (m.dot >> 1) | (static_cast<uint64_t>(nb == '.') << 63);
    const uint64_t drop = m.lf | cr_lf | m.eq | (m.dot & starts & next_dot);
    o += Emit(out + o, in + i, ~drop, escaped);
    st.line_start = (m.lf >> 63) != 0;
    st.escape = (m.eq >> 63) != 0;
    i += 64;
  }
  return o + YdecPortableFrom(out + o, in, len, i, len, st, bad);
}

ORV_TARGET size_t EncodeBody(uint8_t* out, const uint8_t* in, size_t len, int* column, bool last, int line) {
  int col = *column;
  size_t i = 0;
  size_t o = EncodeSteps(out, in, len, i, col, line);
  o += YencPortable(out + o, in + i, len - i, &col, last, line);
  *column = col;
  return o;
}

}  // namespace
