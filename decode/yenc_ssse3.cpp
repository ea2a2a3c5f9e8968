// yEnc kernels for SSSE3: 16-byte compares for the masks, byte shuffles by
// table for packing (decode) and escaping (encode).
#include <immintrin.h>

#include "decode/codec_kernels_impl.h"
#include "decode/yenc_tables.h"

#define ORV_TARGET __attribute__((target("ssse3")))

namespace {

#include "decode/yenc_masks128.h"

#include "decode/yenc_pshufb.h"

}  // namespace

#include "decode/yenc_simd_body.h"

size_t YdecSsse3(uint8_t* out, const uint8_t* in, size_t len, bool* bad) { return DecodeBody(out, in, len, bad); }
size_t YencSsse3(uint8_t* out, const uint8_t* in, size_t len, int* col, bool last, int line) {
  return EncodeBody(out, in, len, col, last, line);
}
