// yEncode: one yEnc block (header, lines of 128 columns, trailer) from a file,
// read in 4096-byte blocks through the encode kernel.
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "decode/codec_kernels.h"
#include "decode/decode_state.h"
#include "decode/yenc.h"

// ye_begin and ye_end persist between calls, so parts must be encoded in order from part 1. For
// example, part 1 of 1000 bytes gives 1..1000, and part 2 of 500 bytes gives 1001..1500.
long ye_begin = 0;
long ye_end = 0;

namespace {
constexpr long kLine = 128;
uint8_t ein[4096];
// eout holds the worst-case encoding of one full input block.
uint8_t eout[YencEncodeBound(sizeof ein)];

int WriteError() {
  eprint("Error in writing encoded file (code=%d)\r\n", errno ? errno : EIO);
  return 1;
}
}  // namespace

int yEncode(FILE* out, const char* name, FILE* in, long size, int part, int parts, long filesize) {
  if (aDsp) print("yEncode (%ld bytes)\r\n", size);
  // A negative size writes only the header and trailer.
  if (size < 0) size = 0;
  errno = 0;
  int w;
  if (part == 0) {
    w = std::fprintf(out, "=ybegin line=%ld size=%ld name=%s\r\n", kLine, size, name);
  } else {
    if (part == 1) {
      ye_begin = 1;
      ye_end = size;
    } else {
      ye_begin = ye_end + 1;
      ye_end = ye_end + size;
    }
    // For parts, the header's size= is the whole file's size, and begin/end give this part's byte
    // range.
    w = std::fprintf(out, "=ybegin part=%d line=%ld size=%ld name=%s\r\n=ypart begin=%ld end=%ld\r\n", part, kLine,
                     filesize, name, ye_begin, ye_end);
  }
  if (w < 0) return WriteError();
  CrcSum crc;
  int col = 0;
  long left = size;
  while (left > 0) {
    const size_t want = left < static_cast<long>(sizeof ein) ? static_cast<size_t>(left) : sizeof ein;
    errno = 0;
    const size_t got = std::fread(ein, 1, want, in);
    if (got != want) {
      eprint("Error in reading file for encoding (code=%d)\r\n", errno ? errno : EIO);
      return 1;
    }
    left -= static_cast<long>(got);
    crc.AddBlock(ein, got);
    // `col` carries the line position across blocks so lines run on between reads. `left == 0`
    // marks the last block, so its unfinished line gets a CRLF.
    const size_t n = YencEncode(eout, ein, got, &col, left == 0, static_cast<int>(kLine));
    errno = 0;
    if (std::fwrite(eout, 1, n, out) != n) return WriteError();
  }
  // The CRC covers the raw input bytes, not the encoded output.
  const unsigned long value = crc.Value();
  errno = 0;
  if (part == 0)
    w = std::fprintf(out, "=yend size=%ld crc32=%08lx \r\n", size, value);
  else
    w = std::fprintf(out, "=yend size=%ld part=%d pcrc32=%08lx \r\n", size, part, value);
  if (w < 0) return WriteError();
  if (part == parts && aDsp) print("Last part encoded\r\n");
  return 0;
}
