// Feeds arbitrary bytes to every decoder: the yEnc kernel on every CPU path
// (compared with the portable one), yDecode single and multipart through the
// line reader, the UU and base64 line decoders, and the whole scan through
// the fed decoder, which must not care where its input is cut.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "decode/autodecode.h"
#include "decode/codec_kernels.h"
#include "decode/codec_kernels_impl.h"
#include "decode/cpu_features.h"
#include "decode/decode_state.h"
#include "decode/quad.h"
#include "decode/yenc.h"
#include "platform/paths.h"

namespace {

// A start folder of its own, made once, so decoded files land there.
const std::string& Folder() {
  static const std::string dir = [] {
    char t[] = "/tmp/orvalt-fuzz-XXXXXX";
    const std::string d = mkdtemp(t) ? t : ".";
    plat::SetStartDir(d);
    std::filesystem::create_directories(plat::DirPath(plat::Dir::Data));
    return d;
  }();
  return dir;
}

// The scan of `text` fed in pieces of `piece` bytes (0: one block), as text.
std::string Scan(std::string_view text, size_t piece) {
  DecodeInput input;
  input.ad_desdir = Folder() + "/out";
  input.ad_length = static_cast<int64_t>(text.size());
  DecodeReport r;
  int result;
  {
    Decoder decoder(input, r);
    if (piece == 0) piece = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += piece) decoder.Feed(text.substr(at, piece));
    result = decoder.Finish();
  }
  std::error_code ec;
  std::filesystem::remove_all(input.ad_desdir, ec);
  std::string s = std::to_string(result) + "|" + std::to_string(r.failed) + "|" + r.failure + "|" +
                  std::to_string(r.yenc_reason) + "|" + std::to_string(r.later_parts) + "|" +
                  std::to_string(r.ad_errflag) + "|" + r.ad_warntext;
  for (const DecodedFile& f : r.files) s += "|" + std::to_string(f.size) + " " + f.verdict;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kernels: every path gives the portable bytes.
  std::vector<uint8_t> ref(size + 1), got(size + 1);
  bool rb = false;
  const size_t r = YdecPortable(ref.data(), data, size, &rb);
  for (int p = 0; p <= static_cast<int>(BestCpuPath()); ++p) {
    SetCodecPath(static_cast<CpuPath>(p));
    bool gb = false;
    const size_t g = YencDecode(got.data(), data, size, &gb);
    if (g != r || gb != rb || std::memcmp(got.data(), ref.data(), r) != 0) std::abort();
    std::vector<uint8_t> e1(YencEncodeBound(size)), e2(YencEncodeBound(size));
    int c1 = 0, c2 = 0;
    const size_t n1 = YencPortable(e1.data(), data, size, &c1, true, 128);
    const size_t n2 = YencEncode(e2.data(), data, size, &c2, true);
    if (n1 != n2 || std::memcmp(e1.data(), e2.data(), n1) != 0) std::abort();
    if (Crc32Update(~0u, data, size) != CrcPortable(~0u, data, size)) std::abort();
  }

  // yDecode from a file, with the first byte choosing the form.
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  FILE* out = std::fopen("/dev/null", "wb");
  if (in && out) {
    DecodeState st;
    st.ad_length = static_cast<int32_t>(size);
    const int part = size ? data[0] % 3 : 0;
    yDecode(st, out, in, size > 1 ? data[1] : 128, 5000, part);
  }
  if (in) std::fclose(in);
  if (out) std::fclose(out);

  // UU and base64 lines.
  std::vector<uint8_t> buf(size + 70);
  QuadState q;
  UuDecodeLine(reinterpret_cast<const char*>(data), static_cast<int>(size), buf.data(), q);
  bool done = false;
  size_t half = size / 2;
  MimeDecodeLine(reinterpret_cast<const char*>(data), static_cast<int>(half), buf.data(), q, &done);
  MimeDecodeLine(reinterpret_cast<const char*>(data) + half, static_cast<int>(size - half), buf.data(), q, &done);
  MimeFlush(buf.data(), q);

  // The scan in one block and in pieces of a size the input chooses.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Scan(text, 0) != Scan(text, size > 2 ? 1 + data[2] % 64 : 1)) std::abort();
  return 0;
}
