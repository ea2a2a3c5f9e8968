// CPU path selection for the codec kernels: which vector instruction sets the
// machine has, and which path the kernels use. ORVALT_CPU=portable|sse2|ssse3|
// avx2|avx512 forces a path (never one the CPU lacks), so tests can compare
// every path with the portable one.
#pragma once

enum class CpuPath { Portable = 0, Sse2 = 1, Ssse3 = 2, Avx2 = 3, Avx512 = 4 };

struct CpuFeatures {
  bool sse2 = false, ssse3 = false, sse41 = false, pclmul = false;
  bool avx2 = false, bmi2 = false;
  bool avx512 = false;   // F, BW, VL, VBMI and VBMI2 (byte permutes, compress, expand)
  bool vpclmul = false;  // 512-bit carry-less multiply (with AVX-512)
};

const CpuFeatures& CpuHas();
// The best path the CPU supports.
CpuPath BestCpuPath();
// The path in use: the environment's choice (capped at the best) or the best.
CpuPath CodecPath();
// Selects a path for the kernels; a path above the best is capped.
// Returns the path now in use.
CpuPath SetCodecPath(CpuPath p);
const char* CpuPathName(CpuPath p);
// Parses a path name; false when the name is unknown.
bool ParseCpuPath(const char* name, CpuPath& p);
