// CRC-32 kernels: the byte table of the reflected polynomial 0xEDB88320, a
// slice-by-8 portable loop, and carry-less multiply folding (128-bit PCLMULQDQ
// and 512-bit VPCLMULQDQ). The folds reduce the data to 16 bytes, which the
// table finishes together with the tail.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "decode/codec_kernels_impl.h"

namespace {

// Table s gives the register effect of a byte followed by s zero bytes: t[0] is the byte table,
// and each further table advances the previous one by one zero byte through t[0].
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (int s = 1; s < 8; ++s)
    for (int i = 0; i < 256; ++i) t[s][i] = t[0][t[s - 1][i] & 0xFF] ^ (t[s - 1][i] >> 8);
  return t;
}
// Built at compile time, so crc_tab below is initialized from it with no startup work.
constexpr auto kTables = MakeTables();

}  // namespace

// The single-byte table, also used by CrcAdd.
const uint32_t crc_tab[256] = {
#define R(i) kTables[0][i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Slice-by-8: on this little-endian target the low byte of `a` is the first input byte, seven
// bytes before the slice's end, so it goes through t[7], while the last byte of `b` needs no
// advance and uses t[0].
uint32_t CrcPortable(uint32_t reg, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    a ^= reg;
    reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
          t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) reg = t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
  return reg;
}

// Fold constants: low half x^(D+32), high half x^(D-32) mod P, bit-reflected
// and shifted left by one, for a fold distance of D bits.
#define K128 0x0ccaa009eULL, 0x1751997d0ULL
#define K256 0x15a546366ULL, 0x0f1da05aaULL
#define K384 0x174359406ULL, 0x03db1ecdcULL
#define K512 0x1c6e41596ULL, 0x154442bd4ULL
#define K2048 0x1322d1430ULL, 0x11542778aULL

// Multiplies the low 64 bits of x by the low constant and the high by the high one; the XOR of
// both products is x moved forward by the constant's distance.
__attribute__((target("sse4.1,pclmul"))) static inline __m128i Fold128(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The initial register was already XORed into the first block, so the folded 16 bytes run from a
// register of 0, followed by the unfolded tail.
__attribute__((target("sse4.1,pclmul"))) static uint32_t Finish16(__m128i x, const uint8_t* p, size_t n) {
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  return CrcPortable(CrcPortable(0, rest, 16), p, n);
}

__attribute__((target("sse4.1,pclmul"))) uint32_t CrcPclmul(uint32_t reg, const uint8_t* p, size_t n) {
  // Four 16-byte accumulators need at least 64 bytes.
  if (n < 64) return CrcPortable(reg, p, n);
  auto ld = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const __m128i k512 = _mm_set_epi64x(K512), k128 = _mm_set_epi64x(K128);
  // XORing the register into the low 32 bits of the first block matches the `a ^= reg` of the
  // table loop.
  __m128i x0 = _mm_xor_si128(ld(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = ld(p + 16), x2 = ld(p + 32), x3 = ld(p + 48);
  p += 64;
  n -= 64;
  // Each accumulator's next block lies 64 bytes ahead, hence the 512-bit fold.
  while (n >= 64) {
    x0 = _mm_xor_si128(Fold128(x0, k512), ld(p));
    x1 = _mm_xor_si128(Fold128(x1, k512), ld(p + 16));
    x2 = _mm_xor_si128(Fold128(x2, k512), ld(p + 32));
    x3 = _mm_xor_si128(Fold128(x3, k512), ld(p + 48));
    p += 64;
    n -= 64;
  }
  // The accumulators collapse in order, each folded 16 bytes onto the next.
  __m128i x = _mm_xor_si128(Fold128(x0, k128), x1);
  x = _mm_xor_si128(Fold128(x, k128), x2);
  x = _mm_xor_si128(Fold128(x, k128), x3);
  while (n >= 16) {
    x = _mm_xor_si128(Fold128(x, k128), ld(p));
    p += 16;
    n -= 16;
  }
  return Finish16(x, p, n);
}

#define VCLMUL_TARGET "avx512f,avx512vl,avx512bw,vpclmulqdq,pclmul,sse4.1"

// Ternary logic 0x96 is the three-way XOR, joining both products and the next data in one
// instruction.
__attribute__((target(VCLMUL_TARGET))) static inline __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

__attribute__((target(VCLMUL_TARGET))) uint32_t CrcVpclmul(uint32_t reg, const uint8_t* p, size_t n) {
  // Below four 64-byte vectors the 128-bit kernel is used, which itself falls back to the table
  // below 64 bytes.
  if (n < 256) return CrcPclmul(reg, p, n);
  const __m512i k2048 = _mm512_set_epi64(K2048, K2048, K2048, K2048);
  const __m512i k512 = _mm512_set_epi64(K512, K512, K512, K512);
  __m512i z0 =
      _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  __m512i z1 = _mm512_loadu_si512(p + 64), z2 = _mm512_loadu_si512(p + 128), z3 = _mm512_loadu_si512(p + 192);
  p += 256;
  n -= 256;
  // Four 64-byte accumulators step 256 bytes at a time, so each folds 2048 bits.
  while (n >= 256) {
    z0 = Fold512(z0, k2048, _mm512_loadu_si512(p));
    z1 = Fold512(z1, k2048, _mm512_loadu_si512(p + 64));
    z2 = Fold512(z2, k2048, _mm512_loadu_si512(p + 128));
    z3 = Fold512(z3, k2048, _mm512_loadu_si512(p + 192));
    p += 256;
    n -= 256;
  }
  __m512i z = Fold512(z0, k512, z1);
  z = Fold512(z, k512, z2);
  z = Fold512(z, k512, z3);
  while (n >= 64) {
    z = Fold512(z, k512, _mm512_loadu_si512(p));
    p += 64;
    n -= 64;
  }
  // The four lanes, earliest first, fold onto the last one.
  const __m128i k384 = _mm_set_epi64x(K384), k256 = _mm_set_epi64x(K256), k128 = _mm_set_epi64x(K128);
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, z);
  // lane[0] lies 48 bytes before lane[3], lane[1] 32 and lane[2] 16, hence K384, K256 and K128.
  __m128i x = _mm_xor_si128(Fold128(lane[0], k384), Fold128(lane[1], k256));
  x = _mm_xor_si128(x, Fold128(lane[2], k128));
  x = _mm_xor_si128(x, lane[3]);
  while (n >= 16) {
    x = _mm_xor_si128(Fold128(x, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }
  return Finish16(x, p, n);
}
