// Every kernel path against the portable one, and the CRC against known values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decode/codec_kernels.h"
#include "decode/codec_kernels_impl.h"
#include "decode/cpu_features.h"

namespace {

// Builds the list by casting each integer from 0 up to BestCpuPath() back to CpuPath, so it relies
// on the enumerators being consecutive. A machine therefore only runs the paths it reports, and
// every loop over Paths() ends with the best path still set.
std::vector<CpuPath> Paths() {
  std::vector<CpuPath> v;
  for (int p = 0; p <= static_cast<int>(BestCpuPath()); ++p) v.push_back(static_cast<CpuPath>(p));
  return v;
}

// The same rng keeps advancing across calls, so every buffer is fixed by the test's seed. Any
// flavour other than 1 or 2, including 0, takes bits 16 to 23 of each draw. Flavour 2 uses r % 3
// to pick about one byte in three from pre, and bits 8 up of the same draw to choose which entry.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n, int flavour) {
  // 0 uniform, 1 critical characters only, 2 bytes that encode to critical ones
  static const uint8_t crit[] = {0, '\n', '\r', '=', '.', '\t', ' ', 'a'};
  static const uint8_t pre[] = {214, 224, 227, 19, 4, 223, 246, 0};
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    const uint32_t r = rng();
    if (flavour == 1)
      b = crit[r % 8];
    else if (flavour == 2 && r % 3 == 0)
      b = pre[(r >> 8) % 8];
    else
      b = static_cast<uint8_t>(r >> 16);
  }
  return v;
}

// Lengths sit one below, at and one above 8, 16, 32, 64, 128, 256 and 4096, so block edges and
// leftover tails of many sizes are covered, along with 0, 1000 and one long buffer.
const size_t kLengths[] = {0,  1,   2,   7,   8,   15,  16,  17,  31,   32,   33,   63,   64,
                           65, 127, 128, 129, 130, 255, 256, 257, 1000, 4096, 4097, 70000};

TEST(Crc32, KnownValues) {
  for (CpuPath p : Paths()) {
    // SetCodecPath changes a process-wide setting. That is why every check that depends on it sets
    // the path first instead of assuming one.
    SetCodecPath(p);
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u) << CpuPathName(p);
    EXPECT_EQ(Crc32("", 0), 0u);
    std::string a(1000, 'a');
    // Pins the relation between the two functions: Crc32 of a whole buffer equals the raw register
    // update started at ~0 and then inverted. CrcPortable therefore works on the uninverted
    // register.
    EXPECT_EQ(Crc32(a.data(), a.size()), CrcPortable(~0u, (const uint8_t*)a.data(), a.size()) ^ ~0u);
  }
}

TEST(Crc32, EveryPathMatchesPortable) {
  std::mt19937 rng(1);
  auto data = RandomBytes(rng, 9000, 0);
  for (CpuPath p : Paths()) {
    SetCodecPath(p);
    for (size_t off : {0, 1, 3}) {
      // Offsets 0, 1 and 3 start the data off alignment. n steps by 1 up to 600 and then by 97,
      // covering every short length and a spread of long ones. The condition n + off <=
      // data.size() keeps each window inside the 9000 bytes.
      for (size_t n = 0; n + off <= data.size(); n += (n < 600 ? 1 : 97)) {
        // The seed changes with n, so each path is checked as a continuation from an arbitrary
        // register value and not only from ~0.
        const uint32_t reg = 0x12345678u + static_cast<uint32_t>(n);
        ASSERT_EQ(Crc32Update(reg, data.data() + off, n), CrcPortable(reg, data.data() + off, n))
            << CpuPathName(p) << " n=" << n << " off=" << off;
      }
    }
  }
}

TEST(YencKernels, EncodeEveryPathMatchesPortable) {
  std::mt19937 rng(2);
  for (int flavour = 0; flavour < 3; ++flavour) {
    for (size_t n : kLengths) {
      auto in = RandomBytes(rng, n, flavour);
      for (int line : {128, 1, 2, 7, 64, 127, 200}) {
        for (int start : {0, 1, 60, 126}) {
          // The column passed in must lie inside the current line. With line=1, for example, only
          // start=0 survives, and with line=64 the starts 0, 1 and 60 are kept.
          if (start >= line) continue;
          for (bool last : {false, true}) {
            std::vector<uint8_t> ref(YencEncodeBound(n, line)), got(YencEncodeBound(n, line));
            // c1 and c2 carry the output column in and out. The check that they agree matters to
            // callers that continue one line across several encode calls.
            int c1 = start, c2 = start;
            const size_t r = YencPortable(ref.data(), in.data(), n, &c1, last, line);
            for (CpuPath p : Paths()) {
              SetCodecPath(p);
              // Reset for every path, because YencEncode advances c2 and the next path must start
              // from the same column as the portable run.
              c2 = start;
              const size_t g = YencEncode(got.data(), in.data(), n, &c2, last, line);
              ASSERT_EQ(g, r) << CpuPathName(p) << " n=" << n << " line=" << line;
              ASSERT_EQ(0, memcmp(got.data(), ref.data(), r)) << CpuPathName(p) << " n=" << n;
              ASSERT_EQ(c1, c2);
            }
          }
        }
      }
    }
  }
}

// Encoded text with the hazards of news transport added: doubled dots,
// bare CRs and LFs, "=" at line ends, "==" runs.
std::vector<uint8_t> Damaged(std::mt19937& rng, const std::vector<uint8_t>& enc, int level) {
  // Inserts level junk bytes at random positions. Dots make up three of the six junk choices.
  // Level 0 returns an unchanged copy.
  std::vector<uint8_t> v = enc;
  const uint8_t junk[] = {'.', '=', '\r', '\n', '.', '.'};
  // The !v.empty() check keeps rng() % v.size() below from dividing by zero.
  for (int k = 0; k < level && !v.empty(); ++k) {
    const size_t at = rng() % v.size();
    v.insert(v.begin() + static_cast<long>(at), junk[rng() % 6]);
  }
  return v;
}

TEST(YencKernels, DecodeEveryPathMatchesPortable) {
  std::mt19937 rng(3);
  for (int flavour = 0; flavour < 3; ++flavour) {
    for (size_t n : kLengths) {
      auto in = RandomBytes(rng, n, flavour);
      std::vector<uint8_t> enc(YencEncodeBound(n));
      int col = 0;
      // Encoded once with the portable encoder at line length 128, with last=true, and trimmed to
      // the bytes actually written.
      enc.resize(YencPortable(enc.data(), in.data(), n, &col, true, 128));
      // Stuff the dots the way news transport does.
      std::vector<uint8_t> stuffed;
      // bol is true at the start of the input and after each LF. A dot seen there is written
      // twice, which is the doubling the decoder has to undo.
      bool bol = true;
      for (uint8_t c : enc) {
        if (bol && c == '.') stuffed.push_back('.');
        stuffed.push_back(c);
        bol = c == '\n';
      }
      for (int level : {0, 0, 1, 3, 20}) {
        const auto src = level ? Damaged(rng, stuffed, level) : stuffed;
        // One spare byte keeps both buffers non-empty, so data() is usable even when src is empty.
        std::vector<uint8_t> ref(src.size() + 1), got(src.size() + 1);
        bool rb = false;
        const size_t r = YdecPortable(ref.data(), src.data(), src.size(), &rb);
        // Only the undamaged input has a known answer: the exact n input bytes and no error flag.
        // For damaged input the portable result is whatever it is, and every path must simply
        // match it.
        if (level == 0) {
          ASSERT_FALSE(rb);
          ASSERT_EQ(r, n);
          if (n) {
            ASSERT_EQ(0, memcmp(ref.data(), in.data(), n));
          }
        }
        for (CpuPath p : Paths()) {
          SetCodecPath(p);
          bool gb = false;
          const size_t g = YencDecode(got.data(), src.data(), src.size(), &gb);
          ASSERT_EQ(gb, rb) << CpuPathName(p) << " n=" << n << " level=" << level;
          ASSERT_EQ(g, r) << CpuPathName(p) << " n=" << n << " level=" << level;
          ASSERT_EQ(0, memcmp(got.data(), ref.data(), r)) << CpuPathName(p);
        }
      }
    }
  }
}

// Expected bytes are written as the encoded character minus 42, or minus 106 after "=", so each
// case shows the arithmetic directly. Bad is true exactly when an "=" ends the input or is
// followed by a line break; output then stops before that "=". In "=\rb" the bare CR after "=" is
// data.
TEST(YencKernels, DecodeRules) {
  struct Case {
    std::string in;
    std::string out;
    bool bad;
  } cases[] = {
      {"..k", std::string(1, '.' - 42) + char('k' - 42), false},  // stuffed dot
      {".k", std::string(1, '.' - 42) + char('k' - 42), false},   // single dot stays
      {"a\r\n..b", std::string{char('a' - 42), char('.' - 42), char('b' - 42)}, false},
      {"a\rb", std::string{char('a' - 42), char('\r' - 42), char('b' - 42)}, false},  // bare CR
      {"=@", std::string(1, char(214)), false},                                       // "=@" is the byte 214
      {"==}", std::string(1, char('=' - 106)) + char('}' - 42), false},               // "=" escapes "="
      {"ab=", std::string{char('a' - 42), char('b' - 42)}, true},
      {"a=\r\nb", std::string{char('a' - 42)}, true},
      {"a=\nb", std::string{char('a' - 42)}, true},
      {"=\rb", std::string{char('\r' - 106), char('b' - 42)}, false},
  };
  for (const auto& c : cases) {
    for (CpuPath p : Paths()) {
      SetCodecPath(p);
      // Long runs reach the vector blocks: pad with 100 plain lines first.
      std::string pre;
      for (int k = 0; k < 100; ++k) pre += "abcdefghij\r\n";
      std::string pre_out;
      // pre_out is pre decoded: each letter minus 42, with the CR LF pairs dropped.
      for (int k = 0; k < 100; ++k)
        for (char ch : std::string("abcdefghij")) pre_out += char(ch - 42);
      // Each case runs twice: once at the very start of the input, where a leading dot counts as
      // start of line, and once after 1200 bytes of padding.
      for (const std::string& head : {std::string(), pre}) {
        std::string src = head + c.in;
        std::vector<uint8_t> out(src.size() + 1);
        bool bad = false;
        size_t n = YencDecode(out.data(), (const uint8_t*)src.data(), src.size(), &bad);
        std::string want = (head.empty() ? "" : pre_out) + c.out;
        EXPECT_EQ(std::string((char*)out.data(), n), want) << c.in << " " << CpuPathName(p);
        EXPECT_EQ(bad, c.bad) << c.in;
      }
    }
  }
}

TEST(CpuFeatures, ForcedPathIsCapped) {
  EXPECT_EQ(SetCodecPath(CpuPath::Portable), CpuPath::Portable);
  // SetCodecPath returns the path it actually set. A request above the hardware is lowered to
  // BestCpuPath(), while Portable is always honoured.
  EXPECT_EQ(SetCodecPath(CpuPath::Avx512), BestCpuPath());
  CpuPath p;
  EXPECT_TRUE(ParseCpuPath("ssse3", p));
  EXPECT_EQ(p, CpuPath::Ssse3);
  EXPECT_FALSE(ParseCpuPath("neon", p));
}

}  // namespace
