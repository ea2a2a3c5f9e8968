// The byte masks of 64 input bytes from 16-byte compares, shared by the
// SSE2 and SSSE3 kernels. Include inside an unnamed namespace with
// ORV_TARGET defined to the including file's target attribute.
#pragma once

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
