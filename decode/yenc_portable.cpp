// Portable yEnc kernels: the byte-by-byte definition every vector path must
// match, and the fallback the vector paths use for tails and odd blocks.
#include "decode/codec_kernels_impl.h"

// Decodes in[i..stop) and carries escape and line-start state in `st` between calls. `next` looks
// past `stop` up to `len`, so a CRLF or ".." split at `stop` is still recognised.
size_t YdecPortableFrom(uint8_t* out, const uint8_t* in, size_t len, size_t i, size_t stop, YdecState& st, bool* bad) {
  size_t o = 0;
  for (; i < stop; ++i) {
    const uint8_t c = in[i];
    const int next = i + 1 < len ? in[i + 1] : -1;
    if (st.escape) {
      // An "=" whose line ends here escapes nothing.
      if (c == '\n' || (c == '\r' && next == '\n')) {
        *bad = true;
        return o;
      }
      // An escaped byte loses 64 as well as 42. For example, "=" followed by 0x40 decodes to
      // 0x40-106, which wraps to 0xD6.
      out[o++] = static_cast<uint8_t>(c - 64 - 42);
      st.escape = false;
      st.line_start = false;
      continue;
    }
    if (c == '\n') {
      st.line_start = true;
      continue;
    }
    // A CR is dropped only before an LF; a lone CR decodes as data.
    if (c == '\r' && next == '\n') continue;
    if (st.line_start && c == '.' && next == '.') {  // dot-stuffing
      st.line_start = false;
      continue;
    }
    st.line_start = false;
    if (c == '=') {
      st.escape = true;
      continue;
    }
    out[o++] = static_cast<uint8_t>(c - 42);
  }
  // A trailing "=" is an error only once the whole input has been decoded.
  if (stop == len && st.escape) *bad = true;
  return o;
}

size_t YdecPortable(uint8_t* out, const uint8_t* in, size_t len, bool* bad) {
  YdecState st;
  return YdecPortableFrom(out, in, len, 0, len, st, bad);
}

// A line break follows when the column reaches `line`. An escape pair counts 2, so a line can
// reach line+1: with line=128 and col=127, an escape makes col 129, then CRLF.
size_t YencPortable(uint8_t* out, const uint8_t* in, size_t len, int* column, bool last, int line) {
  int col = *column;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t e = static_cast<uint8_t>(in[i] + 42);
    // NUL, LF, CR and "=" are always escaped, and "." only in the first column.
    if (e == 0 || e == '\n' || e == '\r' || e == '=' || (e == '.' && col == 0)) {
      out[o++] = '=';
      out[o++] = static_cast<uint8_t>(e + 64);
      col += 2;
    } else {
      out[o++] = e;
      ++col;
    }
    if (col >= line) {
      out[o++] = '\r';
      out[o++] = '\n';
      col = 0;
    }
  }
  if (last && col > 0) {
    out[o++] = '\r';
    out[o++] = '\n';
    col = 0;
  }
  *column = col;
  return o;
}
