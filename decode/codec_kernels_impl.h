// Kernel versions per instruction set, shared between the kernel files and
// the dispatcher. Not for callers outside decode/.
#pragma once
#include <cstddef>
#include <cstdint>

// Where a yEnc decode run stands between two bytes.
struct YdecState {
  bool line_start = true;  // the previous byte was an LF (or the run began)
  bool escape = false;     // the previous byte was an active "="
};

// Portable decode of in[i..stop) of a run of `len` bytes (it looks one byte
// past `stop`, never past `len`). Returns bytes written at `out`; sets *bad
// at an "=" that ends a line (at `stop` == `len`, also at the run's end).
size_t YdecPortableFrom(uint8_t* out, const uint8_t* in, size_t len, size_t i, size_t stop, YdecState& st, bool* bad);
size_t YdecPortable(uint8_t* out, const uint8_t* in, size_t len, bool* bad);
size_t YdecSse2(uint8_t* out, const uint8_t* in, size_t len, bool* bad);
size_t YdecSsse3(uint8_t* out, const uint8_t* in, size_t len, bool* bad);
size_t YdecAvx2(uint8_t* out, const uint8_t* in, size_t len, bool* bad);
size_t YdecAvx512(uint8_t* out, const uint8_t* in, size_t len, bool* bad);

// Portable encode step: encodes in[0..len) from column *col; no final line
// end unless `last`.
size_t YencPortable(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line);
size_t YencSse2(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line);
size_t YencSsse3(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line);
size_t YencAvx2(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line);
size_t YencAvx512(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line);

uint32_t CrcPortable(uint32_t reg, const uint8_t* p, size_t n);
uint32_t CrcPclmul(uint32_t reg, const uint8_t* p, size_t n);
uint32_t CrcVpclmul(uint32_t reg, const uint8_t* p, size_t n);
extern const uint32_t crc_tab[256];
