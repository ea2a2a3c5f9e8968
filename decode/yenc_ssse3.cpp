// yEnc kernels for SSSE3: 16-byte compares for the masks, byte shuffles by
// table for packing (decode) and escaping (encode).
#include <immintrin.h>

#include "decode/codec_kernels_impl.h"
#include "decode/yenc_tables.h"

#define ORV_TARGET __attribute__((target("ssse3")))

namespace {

struct Masks {
  uint64_t eq, cr, lf, dot;
};

ORV_TARGET inline uint64_t Mask16(__m128i v, char c) {
  return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

ORV_TARGET Masks LoadMasks(const uint8_t* p) {
  Masks m{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.eq |= Mask16(v, '=') << (16 * k);
    m.cr |= Mask16(v, '\r') << (16 * k);
    m.lf |= Mask16(v, '\n') << (16 * k);
    m.dot |= Mask16(v, '.') << (16 * k);
  }
  return m;
}

#include "decode/yenc_pshufb.h"

}  // namespace

#include "decode/yenc_simd_body.h"

size_t YdecSsse3(uint8_t* out, const uint8_t* in, size_t len, bool* bad) {
  return DecodeBody(out, in, len, bad);
}
size_t YencSsse3(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line) {
  return EncodeBody(out, in, len, col, last, line);
}
