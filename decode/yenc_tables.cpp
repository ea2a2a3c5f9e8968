// Builds the shuffle tables of the byte-shuffle yEnc kernels at compile time.
#include "decode/yenc_tables.h"

namespace {

// For mask m, shuf/add give each set bit an "=" slot (0x80 shuffles to 0, then '=' is added)
// followed by the source byte plus 64. `data` marks the output positions of data bytes. For
// m=0b101, shuf starts 0x80,0,1,0x80,2,3 and data has bits 1,2,4-9.
constexpr YencTables Make() {
  YencTables t{};
  for (int m = 0; m < 256; ++m) {
    uint64_t pack = 0;
    int n = 0;
    for (int b = 0; b < 8; ++b)
      if (m & (1 << b)) pack |= static_cast<uint64_t>(b) << (8 * n++);
    // Unused pack slots hold 0x80, which a byte shuffle turns into 0.
    for (; n < 8; ++n) pack |= 0x80ULL << (8 * n);
    t.pack[m] = pack;
    int o = 0;
    uint16_t data = 0;
    for (int b = 0; b < 8; ++b) {
      if (m & (1 << b)) {
        t.shuf[m][o] = 0x80;
        t.add[m][o] = '=';
        ++o;
        t.shuf[m][o] = static_cast<uint8_t>(b);
        t.add[m][o] = 64;
      } else {
        t.shuf[m][o] = static_cast<uint8_t>(b);
        t.add[m][o] = 0;
      }
      data |= static_cast<uint16_t>(1u << o);
      ++o;
    }
    for (; o < 16; ++o) {
      t.shuf[m][o] = 0x80;
      t.add[m][o] = 0;
    }
    t.data[m] = data;
  }
  return t;
}

}  // namespace

// constinit makes the tables complete at compile time, before any kernel runs.
constinit const YencTables yenc_tables = Make();
