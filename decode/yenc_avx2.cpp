// yEnc kernels for AVX2: 32-byte compares for the masks; packing and escaping
// by the byte-shuffle tables.
#include <immintrin.h>

#include "decode/codec_kernels_impl.h"
#include "decode/yenc_tables.h"

// The target attribute lets only these functions use AVX2, BMI2 and POPCNT, so they may run only
// on a CPU that has them.
#define ORV_TARGET __attribute__((target("avx2,bmi2,popcnt")))

namespace {

// For each of '=', CR, LF and '.', bit k is set when byte k of a 64-byte block is that character.
struct Masks {
  uint64_t eq, cr, lf, dot;
};

ORV_TARGET inline uint64_t Mask32(__m256i v, char c) {
  // The cast to uint32_t stops a set bit 31 from sign-extending into the upper half of the mask.
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}

ORV_TARGET Masks LoadMasks(const uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Two 32-byte loads cover 64 bytes; the second half's bits are shifted to 32–63.
  return Masks{Mask32(a, '=') | Mask32(b, '=') << 32, Mask32(a, '\r') | Mask32(b, '\r') << 32,
               Mask32(a, '\n') | Mask32(b, '\n') << 32, Mask32(a, '.') | Mask32(b, '.') << 32};
}

#include "decode/yenc_pshufb.h"

}  // namespace

#include "decode/yenc_simd_body.h"

size_t YdecAvx2(uint8_t* out, const uint8_t* in, size_t len, bool* bad) { return DecodeBody(out, in, len, bad); }
size_t YencAvx2(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line) {
  return EncodeBody(out, in, len, col, last, line);
}
