// The kernel table of the selected CPU path and the calls that use it.
#include "decode/codec_kernels.h"

#include "decode/codec_kernels_impl.h"
#include "decode/cpu_features.h"

namespace {

// Constant-initialized with the portable table, so it is usable before any dynamic initializer
// runs; the Chooser below then replaces it.
CodecKernels g_kernels = {YdecPortable, YencPortable, CrcPortable};

// Picks the path (environment or best) before main, so calls need no check.
struct Chooser {
  // Forces the first CodecPath call, which installs the chosen kernels here through SetCodecPath
  // and SelectKernels.
  Chooser() { CodecPath(); }
} g_chooser;

}  // namespace

CodecKernels KernelsFor(CpuPath p) {
  const CpuFeatures& f = CpuHas();
  // Relies on the enumerators rising with capability: asking for Avx512 where the best is Avx2
  // yields the Avx2 table.
  if (static_cast<int>(p) > static_cast<int>(BestCpuPath())) p = BestCpuPath();
  CodecKernels k = {YdecPortable, YencPortable, CrcPortable};
  switch (p) {
    case CpuPath::Portable:
      break;
    case CpuPath::Sse2:
      k = {YdecSse2, YencSse2, CrcPortable};
      break;
    case CpuPath::Ssse3:
      k = {YdecSsse3, YencSsse3, CrcPortable};
      break;
    case CpuPath::Avx2:
      k = {YdecAvx2, YencAvx2, CrcPortable};
      break;
    case CpuPath::Avx512:
      k = {YdecAvx512, YencAvx512, CrcPortable};
      break;
  }
  // The CRC choice is separate from the yEnc one: folding needs PCLMUL and SSE4.1, and Portable
  // keeps the table loop even when they exist.
  if (p != CpuPath::Portable && f.pclmul && f.sse41) k.crc = CrcPclmul;
  if (p == CpuPath::Avx512 && f.vpclmul) k.crc = CrcVpclmul;
  return k;
}

void SelectKernels(CpuPath p) { g_kernels = KernelsFor(p); }

size_t YencDecode(uint8_t* out, const uint8_t* in, size_t len, bool* bad_escape) {
  *bad_escape = false;
  return g_kernels.ydec(out, in, len, bad_escape);
}

size_t YencEncode(uint8_t* out, const uint8_t* in, size_t len, int* column, bool last, int line) {
  if (line < 1) line = 1;
  return g_kernels.yenc(out, in, len, column, last, line);
}

uint32_t Crc32Update(uint32_t reg, const void* data, size_t len) {
  return g_kernels.crc(reg, static_cast<const uint8_t*>(data), len);
}
