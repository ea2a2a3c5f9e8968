// Shuffle tables of the byte-shuffle yEnc kernels, one entry per 8-bit mask.
#pragma once
#include <cstdint>

struct YencTables {
  // Decode: positions of the set bits of a mask, in order (compaction).
  alignas(16) uint64_t pack[256];
  // Encode: where each output byte of an 8-byte group comes from (0x80: an
  // escape "=" slot), what is added there ("=" or 64), and which output
  // positions hold data bytes.
  alignas(16) uint8_t shuf[256][16];
  alignas(16) uint8_t add[256][16];
  uint16_t data[256];
};
extern const YencTables yenc_tables;
