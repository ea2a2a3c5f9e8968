// Detects the vector instruction sets once and keeps the selected path.
#include "decode/cpu_features.h"

#include <cstdlib>
#include <cstring>

#include "decode/codec_kernels.h"

namespace {

CpuFeatures Detect() {
  CpuFeatures f;
  // Needed before __builtin_cpu_supports when this runs from a static constructor, as it does
  // through the kernel chooser.
  __builtin_cpu_init();
  f.sse2 = __builtin_cpu_supports("sse2");
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.pclmul = __builtin_cpu_supports("pclmul");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  // Counts as AVX-512 only when all five subsets are present; lacking any one drops the whole
  // path.
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx512vbmi2");
  f.vpclmul = f.avx512 && __builtin_cpu_supports("vpclmulqdq");
  return f;
}

CpuPath Best(const CpuFeatures& f) {
  // The AVX2 and AVX-512 paths also demand BMI2, so an AVX2 CPU without it falls back to Ssse3.
  if (f.avx512 && f.bmi2) return CpuPath::Avx512;
  if (f.avx2 && f.bmi2) return CpuPath::Avx2;
  if (f.ssse3) return CpuPath::Ssse3;
  if (f.sse2) return CpuPath::Sse2;
  return CpuPath::Portable;
}

CpuPath g_path;
bool g_chosen = false;

}  // namespace

const CpuFeatures& CpuHas() {
  // Detection runs once, on the first call; the local static's initialization is thread-safe.
  static const CpuFeatures f = Detect();
  return f;
}

CpuPath BestCpuPath() { return Best(CpuHas()); }

CpuPath SetCodecPath(CpuPath p) {
  // The same cap as KernelsFor, so the stored path and the installed kernels agree.
  if (static_cast<int>(p) > static_cast<int>(BestCpuPath())) p = BestCpuPath();
  g_path = p;
  g_chosen = true;
  SelectKernels(p);
  return p;
}

CpuPath CodecPath() {
  if (!g_chosen) {
    CpuPath p = BestCpuPath();
    const char* env = std::getenv("ORVALT_CPU");
    // ParseCpuPath writes only on a match, so an unknown name keeps the best path.
    if (env && *env) ParseCpuPath(env, p);
    SetCodecPath(p);
  }
  return g_path;
}

const char* CpuPathName(CpuPath p) {
  switch (p) {
    case CpuPath::Portable:
      return "portable";
    case CpuPath::Sse2:
      return "sse2";
    case CpuPath::Ssse3:
      return "ssse3";
    case CpuPath::Avx2:
      return "avx2";
    case CpuPath::Avx512:
      return "avx512";
  }
  return "?";
}

bool ParseCpuPath(const char* name, CpuPath& p) {
  // Walks the enumerators 0 through Avx512, relying on them being contiguous; the match is exact
  // and case-sensitive.
  for (int i = 0; i <= static_cast<int>(CpuPath::Avx512); ++i) {
    if (std::strcmp(name, CpuPathName(static_cast<CpuPath>(i))) == 0) {
      p = static_cast<CpuPath>(i);
      return true;
    }
  }
  return false;
}
