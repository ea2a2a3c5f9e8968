// Automatic decoding against the yEnc kernel.
//
// Builds bag files of yEnc articles (single-part posts of 750 KB each, 128-
// character lines, unique names) in a temporary start folder, then decodes
// every bag with AutoDecodeFile into a target folder: the line reader, the
// scan, yDecode with its CRC, decode.tmp and the final naming. Beside it, in
// the same run, the decode kernel alone runs over the same encoded lines in
// memory, and, as a reference for the file system, plain writes of the
// decoded bytes to as many files. Each is run three times, interleaved; the
// best time counts.
//
// Arguments: --mb=N (default 128 MB of decoded data). Ends with the line
// "ratio autodecode_vs_kernel VALUE".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode/autodecode.h"
#include "decode/codec_kernels.h"
#include "decode/decode_state.h"
#include "platform/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr size_t kPart = 750 * 1024;

// One yEnc block of `data` (the encoder of the kernels, 128 columns).
std::string Encode(const std::string& data, const std::string& name, std::string& lines) {
  std::vector<uint8_t> out(YencEncodeBound(data.size()));
  int col = 0;
  size_t n = YencEncode(out.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), &col, true);
  lines.assign(reinterpret_cast<const char*>(out.data()), n);
  char head[200], tail[100];
  std::snprintf(head, sizeof head, "=ybegin line=128 size=%zu name=%s\r\n", data.size(), name.c_str());
  std::snprintf(tail, sizeof tail, "=yend size=%zu crc32=%08x \r\n", data.size(),
                static_cast<unsigned>(Crc32(data.data(), data.size())));
  return head + lines + tail;
}

}  // namespace

int main(int argc, char** argv) {
  long mb = 128;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mb=", 5) == 0) mb = std::atol(argv[i] + 5);
  if (mb < 1) mb = 1;
  char tmpl[] = "/tmp/orvalt-bench-decode-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  plat::SetStartDir(root);
  std::filesystem::create_directories(plat::DirPath(plat::Dir::Data));
  std::filesystem::create_directories(plat::DirPath(plat::Dir::Bag));

  // The bags: about 64 MB each.
  const size_t parts = size_t(mb) * 1024 * 1024 / kPart + 1;
  std::mt19937_64 rnd(5);
  std::string all_lines;  // the encoded lines of every article, for the kernel
  std::vector<std::string> bags;
  std::string bag;
  size_t in_bytes = 0, out_bytes = 0;
  for (size_t p = 0; p < parts; ++p) {
    std::string data(kPart, 0);
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = rnd();
      std::memcpy(&data[i], &v, std::min<size_t>(8, data.size() - i));
    }
    std::string lines;
    char name[64];
    std::snprintf(name, sizeof name, "file%05zu.rar", p);
    std::string article = "From: bench@example.invalid\r\nNewsgroups: alt.bench\r\nSubject: " + std::string(name) +
                          " yEnc (1/1)\r\nMessage-ID: <" + name + "@bench>\r\n\r\n" + Encode(data, name, lines);
    all_lines += lines;
    out_bytes += data.size();
    in_bytes += article.size();
    bag += "#! rnews " + std::to_string(article.size()) + "\n" + article;
    if (bag.size() > 64u * 1024 * 1024 || p + 1 == parts) {
      char bn[32];
      std::snprintf(bn, sizeof bn, "an%06zu.bag", bags.size() + 1);
      std::string path = plat::PathIn(plat::Dir::Bag, bn);
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(bag.data(), 1, bag.size(), f);
      std::fclose(f);
      bags.push_back(path);
      bag.clear();
    }
  }
  std::printf("decode %zu yEnc articles: %.1f MB decoded from %.1f MB in %zu bag files\n", parts, out_bytes / 1e6,
              in_bytes / 1e6, bags.size());

  std::vector<uint8_t> out(all_lines.size());
  double best_kernel = 1e30, best_auto = 1e30, best_write = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    bool bad = false;
    size_t n = YencDecode(out.data(), reinterpret_cast<const uint8_t*>(all_lines.data()), all_lines.size(), &bad);
    uint32_t crc = Crc32(out.data(), n);
    double k = Since(t0);
    if (n != out_bytes || bad) std::printf("kernel decoded %zu bytes (crc %08x)\n", n, crc);
    best_kernel = std::min(best_kernel, k);

    // Reference for the file system alone: the decoded bytes written to as
    // many files with large writes.
    const std::string plain = plat::JoinPath(root, "plain" + std::to_string(run));
    std::filesystem::create_directories(plain);
    t0 = Clock::now();
    for (size_t p = 0; p < parts; ++p) {
      FILE* f = std::fopen(plat::JoinPath(plain, std::to_string(p)).c_str(), "wb");
      std::fwrite(out.data() + p * kPart, 1, kPart, f);
      std::fclose(f);
    }
    best_write = std::min(best_write, Since(t0));
    std::filesystem::remove_all(plain);

    const std::string target = plat::JoinPath(root, "files" + std::to_string(run));
    t0 = Clock::now();
    for (const std::string& b : bags) {
      DecodeInput input;
      input.ad_desdir = target;
      DecodeReport report;
      if (AutoDecodeFile(b.c_str(), nullptr, input, report) != 0)
        std::printf("AutoDecodeFile failed on %s\n", b.c_str());
    }
    double a = Since(t0);
    best_auto = std::min(best_auto, a);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(target)) files += e.is_regular_file();
    if (files != parts) std::printf("run %d: %zu files instead of %zu\n", run, files, parts);
    std::filesystem::remove_all(target);
  }
  const double kernel_rate = out_bytes / 1e6 / best_kernel, auto_rate = out_bytes / 1e6 / best_auto;
  std::printf("kernel (yEnc decode + CRC, in memory): %.0f MB/s\n", kernel_rate);
  std::printf("AutoDecodeFile (bag files to files):  %.0f MB/s\n", auto_rate);
  std::printf("plain writes of the decoded bytes:    %.0f MB/s\n", out_bytes / 1e6 / best_write);
  std::printf("ratio autodecode_vs_kernel %.2f\n", auto_rate / kernel_rate);
  std::filesystem::remove_all(root);
  return 0;
}
