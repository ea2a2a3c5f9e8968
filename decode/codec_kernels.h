// The byte kernels under the codecs: yEnc decoding of a run of lines, yEnc
// encoding with line breaking and escaping, and CRC-32. Each has a portable
// version and vector versions; the CPU path (decode/cpu_features.h) picks one
// table of them, and every path gives exactly the bytes of the portable one.
#pragma once
#include <cstddef>
#include <cstdint>

enum class CpuPath;

// Decodes a run of complete yEnc lines (the last may lack its LF). Per line:
// the LF and a CR right before it go; a line beginning with ".." loses its
// first dot; "=" takes the next character minus 64; every byte then loses 42.
// A CR not followed by LF is data. `out` must hold `len` bytes.
// Returns the bytes written. An "=" at the end of a line sets *bad_escape and
// stops there, with the bytes before that "=" written.
size_t YencDecode(uint8_t* out, const uint8_t* in, size_t len, bool* bad_escape);

// Encodes `len` bytes as yEnc lines of `line` columns. `*column` carries the
// column of the current line from call to call (0 at the start). Escaped are
// NUL, LF, CR, "=" and a "." in the first column; after a character the line
// ends with CR LF once the column reaches `line`, and after the last byte of
// the input when `last` is set. Returns the bytes written; `out` must hold
// YencEncodeBound(len, line) bytes.
size_t YencEncode(uint8_t* out, const uint8_t* in, size_t len, int* column, bool last, int line = 128);
constexpr size_t YencEncodeBound(size_t len, int line = 128) {
  // Every line holds at least line/2 input bytes; vector stores need 64 spare.
  return 2 * len + 2 * (len / static_cast<size_t>(line > 3 ? line / 2 : 1) + 2) + 64;
}

// CRC-32 (reflected, polynomial 0xEDB88320) over a register: the caller
// starts with 0xFFFFFFFF and XORs the end result with 0xFFFFFFFF.
uint32_t Crc32Update(uint32_t reg, const void* data, size_t len);
// The finished CRC-32 of a buffer ("123456789" gives 0xCBF43926).
inline uint32_t Crc32(const void* data, size_t len) { return Crc32Update(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu; }

using YdecFn = size_t (*)(uint8_t*, const uint8_t*, size_t, bool*);
using YencFn = size_t (*)(uint8_t*, const uint8_t*, size_t, int*, bool, int);
using CrcFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
struct CodecKernels {
  YdecFn ydec;
  YencFn yenc;
  CrcFn crc;
};
// The kernels of one path (capped at what the CPU has).
CodecKernels KernelsFor(CpuPath p);
// Installs the kernels of a path; called by SetCodecPath.
void SelectKernels(CpuPath p);
