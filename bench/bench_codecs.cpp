// Throughput of the codec kernels on 768,000 bytes of random data encoded as
// news articles, per CPU path, beside other implementations on the same kind
// of data: zlib and ISA-L CRC-32 (loaded at run time when installed), and
// python3-sabyenc and Python's binascii (timed by Debian's python3). Ends
// with one "ratio NAME VALUE" line per goal.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decode/codec_kernels.h"
#include "decode/cpu_features.h"
#include "decode/decode_state.h"
#include "decode/quad.h"

namespace {

constexpr size_t kSize = 768000;

struct Data {
  std::vector<uint8_t> raw, yenc, uu, b64;
  Data() {
    std::mt19937_64 rng(42);
    raw.resize(kSize);
    for (auto& b : raw) b = static_cast<uint8_t>(rng() >> 56);
    // yEnc as it arrives over NNTP: 128-column lines, doubled leading dots.
    std::vector<uint8_t> enc(YencEncodeBound(kSize));
    int col = 0;
    SetCodecPath(CpuPath::Portable);
    // The input is always encoded on the portable path, so every path decodes the same bytes;
    // SetCodecPath returns the path it actually selected, which Use relies on.
    enc.resize(YencEncode(enc.data(), raw.data(), kSize, &col, true));
    bool bol = true;
    for (uint8_t c : enc) {
      // NNTP dot-stuffing: a '.' at the start of a line is doubled, so the decoder sees articles
      // as they arrive from a server.
      if (bol && c == '.') yenc.push_back('.');
      yenc.push_back(c);
      // Tracks whether the next byte begins a line; the first byte counts as a line start.
      bol = c == '\n';
    }
    static const char b64a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 768,000 / 45 gives 17,067 lines; the last one holds 30 bytes (768,000 - 17,066 × 45).
    for (size_t i = 0; i < kSize; i += 45) {  // UU: 45 bytes a line
      const size_t n = std::min<size_t>(45, kSize - i);
      // The UU length character is 32 + n, so a full 45-byte line starts with 'M'.
      uu.push_back(static_cast<uint8_t>(32 + n));
      for (size_t j = 0; j < n; j += 3) {
        // Missing bytes in the final group are padded with zero bits, so every group of up to 3
        // bytes becomes 4 characters.
        uint32_t v = raw[i + j] << 16 | (j + 1 < n ? raw[i + j + 1] << 8 : 0) | (j + 2 < n ? raw[i + j + 2] : 0);
        for (int k = 3; k >= 0; --k) {
          const uint32_t d = (v >> (6 * k)) & 63;
          // A zero digit is written as a backtick instead of a space, so no line carries spaces
          // that could be stripped as trailing blanks.
          uu.push_back(static_cast<uint8_t>(d ? d + 32 : '`'));
        }
      }
      uu.push_back('\r');
      uu.push_back('\n');
    }
    std::string line;
    // 768,000 is a multiple of 3, so n is always 3 here and no '=' padding is produced, although
    // the loop can handle it.
    for (size_t i = 0; i < kSize; i += 3) {  // base64: 76 columns
      const size_t n = std::min<size_t>(3, kSize - i);
      uint32_t v = raw[i] << 16 | (n > 1 ? raw[i + 1] << 8 : 0) | (n > 2 ? raw[i + 2] : 0);
      for (int k = 3; k >= 0; --k) line += (3 - k) <= static_cast<int>(n) ? b64a[(v >> (6 * k)) & 63] : '=';
      // 76 columns hold 19 groups, which is 57 raw bytes; the final partial line is flushed by the
      // i + 3 >= kSize test.
      if (line.size() == 76 || i + 3 >= kSize) {
        b64.insert(b64.end(), line.begin(), line.end());
        b64.push_back('\r');
        b64.push_back('\n');
        line.clear();
      }
    }
  }
};

// The function-local static builds the data once, on first use, and every benchmark shares it.
const Data& D() {
  static const Data d;
  return d;
}

std::map<std::string, double> g_rate;  // MB/s of the best path per kernel

void Record(benchmark::State& st, const std::string& kernel) {
  // Throughput always counts the 768,000 raw bytes, even where the input is the longer encoded
  // text, so all kernels are compared on decoded bytes.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
  st.SetLabel(kernel);
}

bool Use(benchmark::State& st) {
  const auto p = static_cast<CpuPath>(st.range(0));
  // If the requested path is not returned, the CPU lacks it, and the run is skipped rather than
  // timing a fallback under the wrong name.
  if (SetCodecPath(p) != p) {
    st.SkipWithError("path not available on this CPU");
    return false;
  }
  return true;
}

void BM_YencDecode(benchmark::State& st) {
  if (!Use(st)) return;
  const auto& in = D().yenc;
  // A yEnc decode never yields more bytes than it reads, so the input size is enough for the
  // output.
  std::vector<uint8_t> out(in.size());
  for (auto _ : st) {
    bool bad = false;
    const size_t n = YencDecode(out.data(), in.data(), in.size(), &bad);
    // The CRC of the decoded bytes is timed together with the decode, matching the "ydecode+crc"
    // label.
    benchmark::DoNotOptimize(Crc32(out.data(), n));
  }
  Record(st, "ydecode+crc");
}

void BM_YencEncode(benchmark::State& st) {
  if (!Use(st)) return;
  const auto& in = D().raw;
  std::vector<uint8_t> out(YencEncodeBound(kSize));
  for (auto _ : st) {
    // The column is reset on each iteration so that every encode starts a fresh line.
    int col = 0;
    benchmark::DoNotOptimize(Crc32(in.data(), in.size()));
    benchmark::DoNotOptimize(YencEncode(out.data(), in.data(), in.size(), &col, true));
  }
  Record(st, "yencode+crc");
}

void BM_Crc32(benchmark::State& st) {
  if (!Use(st)) return;
  const auto& in = D().raw;
  for (auto _ : st) benchmark::DoNotOptimize(Crc32(in.data(), in.size()));
  Record(st, "crc32");
}

// Line by line, as the attachment decoder drives them.
template <bool kUu>
void BM_Quad(benchmark::State& st) {
  const auto& in = kUu ? D().uu : D().b64;
  std::vector<uint8_t> out(kSize + 64);
  for (auto _ : st) {
    // A new QuadState on each pass keeps state from the previous pass from leaking into the next.
    QuadState q;
    size_t o = 0;
    const char* p = reinterpret_cast<const char*>(in.data());
    const char* end = p + in.size();
    while (p < end) {
      // Both generators end every line with CRLF, so a newline is always found before end.
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      int len = static_cast<int>(nl - p);
      // The line is passed without its CR, as the attachment decoder receives lines.
      if (len && p[len - 1] == '\r') --len;
      bool done = false;
      o += static_cast<size_t>(kUu ? UuDecodeLine(p, len, out.data() + o, q)
                                   : MimeDecodeLine(p, len, out.data() + o, q, &done));
      p = nl + 1;
    }
    benchmark::DoNotOptimize(o);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_CrcZlib(benchmark::State& st) {
  // Loaded at run time so the benchmark builds and runs without zlib; a missing library or symbol
  // makes the benchmark skip.
  void* h = dlopen("libz.so.1", RTLD_NOW);
  auto fn = h ? reinterpret_cast<unsigned long (*)(unsigned long, const unsigned char*, unsigned)>(dlsym(h, "crc32"))
              : nullptr;
  if (!fn) {
    st.SkipWithError("zlib not installed");
    return;
  }
  const auto& in = D().raw;
  // The zlib length parameter is unsigned; 768,000 fits.
  for (auto _ : st) benchmark::DoNotOptimize(fn(0, in.data(), static_cast<unsigned>(in.size())));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_CrcIsal(benchmark::State& st) {
  void* h = dlopen("libisal.so.2", RTLD_NOW);
  auto fn = h ? reinterpret_cast<uint32_t (*)(uint32_t, const unsigned char*, uint64_t)>(dlsym(h, "crc32_gzip_refl"))
              : nullptr;
  if (!fn) {
    st.SkipWithError("ISA-L not installed (libisal2)");
    return;
  }
  const auto& in = D().raw;
  for (auto _ : st) benchmark::DoNotOptimize(fn(0, in.data(), in.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void RegisterPaths() {
  // Paths are numbered from 0 up to the best one; Arg(p) adds "/p" to each name, giving for
  // example "BM_Crc32/<name>/2", which main rebuilds later.
  for (int p = 0; p <= static_cast<int>(BestCpuPath()); ++p) {
    const std::string n = CpuPathName(static_cast<CpuPath>(p));
    benchmark::RegisterBenchmark(("BM_YencDecode/" + n).c_str(), BM_YencDecode)->Arg(p);
    benchmark::RegisterBenchmark(("BM_YencEncode/" + n).c_str(), BM_YencEncode)->Arg(p);
    benchmark::RegisterBenchmark(("BM_Crc32/" + n).c_str(), BM_Crc32)->Arg(p);
  }
}
BENCHMARK(BM_Quad<true>)->Name("BM_UuDecode");
BENCHMARK(BM_Quad<false>)->Name("BM_Base64Decode");
BENCHMARK(BM_CrcZlib);
BENCHMARK(BM_CrcIsal);

// The Python side: same sizes and layouts, best of several runs, in MB/s.
const char* kPython = R"PY(
import os, time, binascii, zlib
data = os.urandom(768000)
def best(f, n=20):
    t = 1e9
    for _ in range(n):
        s = time.perf_counter(); f(); t = min(t, time.perf_counter() - s)
    return len(data) / t / 1e6
try:
    import sabyenc3
    enc, crc = sabyenc3.encode(data)
    art = b"=ybegin line=128 size=%d name=b.bin\r\n" % len(data) + enc.replace(b"\r\n.", b"\r\n..") + b"\r\n=yend size=%d crc32=%08x\r\n.\r\n" % (len(data), zlib.crc32(data))
    print("sabyenc_decode", best(lambda: sabyenc3.decode_usenet_chunks([art])))
    print("sabyenc_encode", best(lambda: sabyenc3.encode(data)))
except ImportError:
    pass
uu = [binascii.b2a_uu(data[i:i+45]) for i in range(0, len(data), 45)]
print("binascii_uu", best(lambda: [binascii.a2b_uu(l) for l in uu]))
b64 = base64 = binascii.b2a_base64(data, newline=False)
b64 = b"\r\n".join(b64[i:i+76] for i in range(0, len(b64), 76))
print("binascii_base64", best(lambda: binascii.a2b_base64(b64)))
)PY";

// The script is written to a fixed temporary path, run with python3, and read back as "name value"
// pairs; keys it never prints, such as the sabyenc ones when sabyenc3 is missing, stay absent.
std::map<std::string, double> RunPython() {
  std::map<std::string, double> r;
  const std::string path = "/tmp/orvalt_codec_bench.py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(kPython, f);
    std::fclose(f);
  }
  FILE* p = popen("/usr/bin/python3 /tmp/orvalt_codec_bench.py", "r");
  // If python3 cannot be started, the map is empty, and every Python ratio prints n/a.
  if (!p) return r;
  char name[64];
  double v;
  while (std::fscanf(p, "%63s %lf", name, &v) == 2) r[name] = v;
  pclose(p);
  std::remove(path.c_str());
  return r;
}

// Collects MB/s per benchmark name while printing the usual output.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  // Only runs that finished without error are recorded, keyed by their full name, so skipped paths
  // and libraries return 0 from ours.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.counters.count("bytes_per_second"))
        rate[r.benchmark_name()] = r.counters.at("bytes_per_second") / 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The per-path benchmarks must be registered before RunSpecifiedBenchmarks runs.
  RegisterPaths();
  benchmark::Initialize(&argc, argv);
  const CpuPath best = BestCpuPath();
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Python is timed only after every C++ benchmark has finished.
  auto py = RunPython();
  for (const auto& [k, v] : py) std::printf("%-28s %10.1f MB/s\n", k.c_str(), v);
  const std::string bp = CpuPathName(best);
  auto ours = [&](const std::string& n) {
    auto it = rep.rate.find(n);
    return it == rep.rate.end() ? 0.0 : it->second;
  };
  // Both rates must be positive; a missing value, read as 0, prints n/a. For example, 3000 MB/s
  // against 1500 MB/s prints 2.00.
  auto ratio = [&](const char* name, double a, double b) {
    if (a > 0 && b > 0)
      std::printf("ratio %s %.2f\n", name, a / b);
    else
      std::printf("ratio %s n/a\n", name);
  };
  std::printf("best path: %s\n", CpuPathName(best));
  // Only the best path is compared, and its name is rebuilt exactly as the registration formed it.
  ratio("ydecode_vs_sabyenc", ours("BM_YencDecode/" + bp + "/" + std::to_string(int(best))), py["sabyenc_decode"]);
  ratio("yencode_vs_sabyenc", ours("BM_YencEncode/" + bp + "/" + std::to_string(int(best))), py["sabyenc_encode"]);
  // The CRC kernel is compared with the loaded ISA-L and zlib CRC-32 benchmarks, which were timed
  // in the same process.
  ratio("crc_vs_isal", ours("BM_Crc32/" + bp + "/" + std::to_string(int(best))), ours("BM_CrcIsal"));
  ratio("crc_vs_zlib", ours("BM_Crc32/" + bp + "/" + std::to_string(int(best))), ours("BM_CrcZlib"));
  ratio("uu_vs_binascii", ours("BM_UuDecode"), py["binascii_uu"]);
  ratio("base64_vs_binascii", ours("BM_Base64Decode"), py["binascii_base64"]);
  return 0;
}
