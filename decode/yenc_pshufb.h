// Byte-shuffle pieces shared by the SSSE3 and AVX2 yEnc kernels (internal
// linkage; the including file defines ORV_TARGET and includes this inside an
// anonymous namespace).
#pragma once

// 16 mask bits to 16 bytes of 0xFF or 0.
ORV_TARGET inline __m128i BitsToBytes(uint32_t bits16) {
  const __m128i b = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bits16)),
                                     _mm_set_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m128i sel = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm_cmpeq_epi8(_mm_and_si128(b, sel), sel);
}

ORV_TARGET size_t Emit(uint8_t* out, const uint8_t* p, uint64_t keep, uint64_t escaped) {
  size_t o = 0;
  const __m128i k42 = _mm_set1_epi8(42), k64 = _mm_set1_epi8(64);
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), k42);
    const uint32_t ee = static_cast<uint16_t>(escaped >> (16 * k));
    if (ee) v = _mm_sub_epi8(v, _mm_and_si128(BitsToBytes(ee), k64));
    const uint32_t kk = static_cast<uint16_t>(keep >> (16 * k));
    if (kk == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
      o += 16;
      continue;
    }
    const uint32_t lo = kk & 0xFF, hi = kk >> 8;
    const __m128i pat = _mm_set_epi64x(static_cast<long long>(yenc_tables.pack[hi] | 0x0808080808080808ULL),
                                       static_cast<long long>(yenc_tables.pack[lo]));
    const __m128i r = _mm_shuffle_epi8(v, pat);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), r);
    o += __builtin_popcount(lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_srli_si128(r, 8));
    o += __builtin_popcount(hi);
  }
  return o;
}

// 8 input bytes per step, expanded by table; a step in which the line ends is
// cut after the character that reaches the line length.
ORV_TARGET size_t EncodeSteps(uint8_t* out, const uint8_t* in, size_t len, size_t& i, int& col, int line) {
  size_t o = 0;
  const __m128i k42 = _mm_set1_epi8(42);
  const __m128i c0 = _mm_setzero_si128(), c10 = _mm_set1_epi8('\n'), c13 = _mm_set1_epi8('\r'),
                c61 = _mm_set1_epi8('=');
  while (i + 8 <= len) {
    const __m128i e = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)), k42);
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(e, c0), _mm_cmpeq_epi8(e, c10)),
                                     _mm_or_si128(_mm_cmpeq_epi8(e, c13), _mm_cmpeq_epi8(e, c61)));
    uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(bad)) & 0xFF;
    if (col == 0 && static_cast<uint8_t>(in[i] + 42) == '.') m |= 1;
    const __m128i r =
        _mm_add_epi8(_mm_shuffle_epi8(e, _mm_load_si128(reinterpret_cast<const __m128i*>(yenc_tables.shuf[m]))),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(yenc_tables.add[m])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), r);
    const int n = 8 + __builtin_popcount(m);
    if (col + n < line) {
      o += n;
      col += n;
      i += 8;
      continue;
    }
    // The line ends inside this step: after output position line-col-1, or
    // one later when that position is an escape "=".
    const uint32_t data = yenc_tables.data[m];
    const int t = line - col;
    const int cut = ((data >> (t - 1)) & 1) ? t : t + 1;
    o += cut;
    out[o++] = '\r';
    out[o++] = '\n';
    col = 0;
    i += __builtin_popcount(data & ((1u << cut) - 1));
  }
  return o;
}
