// yEnc kernels for SSE2: masks by 16-byte compares; bytes are moved by scalar
// code driven by the masks, with whole vectors stored when nothing changes.
#include <immintrin.h>

#include "decode/codec_kernels_impl.h"

#define ORV_TARGET __attribute__((target("sse2")))

namespace {

#include "decode/yenc_masks128.h"

ORV_TARGET size_t Emit(uint8_t* out, const uint8_t* p, uint64_t keep, uint64_t escaped) {
  size_t o = 0;
  for (int k = 0; k < 4; ++k) {
    const uint16_t kk = static_cast<uint16_t>(keep >> (16 * k));
    const uint16_t ee = static_cast<uint16_t>(escaped >> (16 * k));
    if (kk == 0xFFFF && ee == 0) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_sub_epi8(v, _mm_set1_epi8(42)));
      o += 16;
      continue;
    }
    for (uint32_t b = kk; b; b &= b - 1) {
      const int j = __builtin_ctz(b);
      out[o++] = static_cast<uint8_t>(p[16 * k + j] - 42 - (((ee >> j) & 1) ? 64 : 0));
    }
  }
  return o;
}

// 16 bytes at a time while no byte needs escaping and the line cannot end.
ORV_TARGET size_t EncodeSteps(uint8_t* out, const uint8_t* in, size_t len, size_t& i, int& col, int line) {
  size_t o = 0;
  const __m128i k42 = _mm_set1_epi8(42);
  while (i + 16 <= len) {
    if (col == 0 || col + 16 >= line) {
      // The first column and the line end go byte by byte.
      const size_t n = col == 0 ? 1 : static_cast<size_t>(line - col);
      const size_t take = n < len - i ? n : len - i;
      o += YencPortable(out + o, in + i, take, &col, false, line);
      i += take;
      continue;
    }
    const __m128i e = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), k42);
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(e, _mm_setzero_si128()), _mm_cmpeq_epi8(e, _mm_set1_epi8('\n'))),
                     _mm_or_si128(_mm_cmpeq_epi8(e, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(e, _mm_set1_epi8('='))));
    if (_mm_movemask_epi8(bad) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), e);
      o += 16;
      col += 16;
      i += 16;
    } else {
      o += YencPortable(out + o, in + i, 16, &col, false, line);
      i += 16;
    }
  }
  return o;
}

}  // namespace

#include "decode/yenc_simd_body.h"

size_t YdecSse2(uint8_t* out, const uint8_t* in, size_t len, bool* bad) { return DecodeBody(out, in, len, bad); }
size_t YencSse2(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line) {
  return EncodeBody(out, in, len, col, last, line);
}
