// yEnc kernels for AVX-512 with VBMI2: 64-byte compares into mask registers,
// byte compress to drop line ends, escapes and stuffed dots (decode), byte
// expand to open the escape slots (encode).
#include <immintrin.h>

#include "decode/codec_kernels_impl.h"

#define ORV_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

namespace {

struct Masks {
  uint64_t eq, cr, lf, dot;
};

ORV_TARGET Masks LoadMasks(const uint8_t* p) {
  const __m512i v = _mm512_loadu_si512(p);
  return Masks{_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('=')), _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')),
               _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')), _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'))};
}

ORV_TARGET size_t Emit(uint8_t* out, const uint8_t* p, uint64_t keep, uint64_t escaped) {
  __m512i v = _mm512_sub_epi8(_mm512_loadu_si512(p), _mm512_set1_epi8(42));
  v = _mm512_mask_sub_epi8(v, escaped, v, _mm512_set1_epi8(64));
  // Compress in the register and store whole: the store to memory with a
  // mask is slow on some cores; the spare bytes land where later output goes.
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, v));
  return static_cast<size_t>(__builtin_popcountll(keep));
}

// 32 input bytes per step into at most 64 output bytes; the escape slots are
// opened by expanding the data into the non-escape positions.
ORV_TARGET size_t EncodeSteps(uint8_t* out, const uint8_t* in, size_t len, size_t& i, int& col, int line) {
  size_t o = 0;
  const __m512i k42 = _mm512_set1_epi8(42);
  const __mmask64 low = 0xFFFFFFFFULL;
  alignas(64) uint8_t table[64];
  for (int k = 0; k < 64; ++k) table[k] = static_cast<uint8_t>(k ^ 1);
  table[0] = 0;
  table[uint8_t('\n')] = '\n';
  table[uint8_t('\r')] = '\r';
  table[uint8_t('=')] = '=';
  const __m512i crit = _mm512_load_si512(table);
  while (i + 32 <= len) {
    const __m512i e = _mm512_add_epi8(_mm512_maskz_loadu_epi8(low, in + i), k42);
    // One table look-up by the low six bits finds NUL, LF, CR and "=".
    uint64_t m = _mm512_mask_cmpeq_epi8_mask(low, _mm512_maskz_permutexvar_epi8(low, e, crit), e);
    if (col == 0 && static_cast<uint8_t>(in[i] + 42) == '.') m |= 1;
    const int n = 32 + __builtin_popcountll(m);
    // Output slots: an escaped byte takes two ("=" then data), others one.
    const uint64_t used = _pdep_u64(m, 0x5555555555555555ULL) | 0xAAAAAAAAAAAAAAAAULL;
    const uint64_t data = _pext_u64(0xAAAAAAAAAAAAAAAAULL, used);
    const uint64_t all = n == 64 ? ~0ULL : (1ULL << n) - 1;
    const uint64_t prefix = ~data & all;
    __m512i r = _mm512_maskz_expand_epi8(data, e);
    r = _mm512_mask_add_epi8(r, prefix << 1, r, _mm512_set1_epi8(64));
    r = _mm512_mask_mov_epi8(r, prefix, _mm512_set1_epi8('='));
    _mm512_storeu_si512(out + o, r);
    if (col + n < line) {
      o += n;
      col += n;
      i += 32;
      continue;
    }
    const int t = line - col;
    const int cut = ((data >> (t - 1)) & 1) ? t : t + 1;
    o += cut;
    out[o++] = '\r';
    out[o++] = '\n';
    col = 0;
    i += __builtin_popcountll(cut >= 64 ? data : data & ((1ULL << cut) - 1));
  }
  return o;
}

}  // namespace

#include "decode/yenc_simd_body.h"

size_t YdecAvx512(uint8_t* out, const uint8_t* in, size_t len, bool* bad) { return DecodeBody(out, in, len, bad); }
size_t YencAvx512(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line) {
  return EncodeBody(out, in, len, col, last, line);
}
