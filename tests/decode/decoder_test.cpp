// The decoder fed in blocks: an article cut in pieces of every size gives
// the files, verdicts, report and log lines of the decode of the whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "decode/autodecode.h"
#include "decode/yenc.h"
#include "tests/support/start_folder.h"

namespace {

// Everything sent to the log sink since the last clear, each entry prefixed with its kind and a
// colon.
std::string logged;
void Capture(const char* text, int kind) { logged += std::to_string(kind) + ":" + text; }

// The same seed gives the same bytes, so every case is repeatable.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string ReadFile(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// One yEnc block through the program's own encoder.
std::string Yenc(const std::string& data, const char* name, int part = 0, int parts = 0, long filesize = 0) {
  // Both streams are temporary files. The input is rewound after writing so yEncode reads from the
  // start, and the output is rewound to read back what was written.
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  std::fwrite(data.data(), 1, data.size(), in);
  std::rewind(in);
  EXPECT_EQ(yEncode(out, name, in, long(data.size()), part, parts, filesize), 0);
  std::rewind(out);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
  std::fclose(in);
  std::fclose(out);
  return s;
}

// UU lines of 45 bytes ("M"), the last one shorter.
std::string Uu(const std::string& data, const char* name) {
  // A value of 0 is written as "`", any other as its value plus 32. The first character of each
  // line is its byte count, so 100 bytes give lines of 45, 45 and 10.
  auto ch = [](unsigned v) { return char(v ? v + 32 : '`'); };
  std::string s = std::string("begin 644 ") + name + "\r\n";
  for (size_t at = 0; at < data.size(); at += 45) {
    const std::string line = data.substr(at, 45);
    s += ch(unsigned(line.size()));
    for (size_t i = 0; i < line.size(); i += 3) {
      unsigned char b[3] = {0, 0, 0};
      // A last group short of three bytes is padded with zeros and still gives four characters.
      for (size_t k = 0; k < 3 && i + k < line.size(); ++k) b[k] = static_cast<unsigned char>(line[i + k]);
      s += {ch(b[0] >> 2), ch(((b[0] << 4) | (b[1] >> 4)) & 63), ch(((b[1] << 2) | (b[2] >> 6)) & 63), ch(b[2] & 63)};
    }
    s += "\r\n";
  }
  return s + "`\r\nend\r\n";
}

// Base64 with "=" padding and 76 characters per line: 19 groups of three bytes fill a line. So 120
// bytes give two full lines and one of 8 characters.
std::string Base64(const std::string& data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s, line;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    line += {abc[v >> 18], abc[(v >> 12) & 63], i + 1 < data.size() ? abc[(v >> 6) & 63] : '=',
             i + 2 < data.size() ? abc[v & 63] : '='};
    // exchange appends the full line and empties it in one step.
    if (line.size() == 76) s += std::exchange(line, {}) + "\r\n";
  }
  return line.empty() ? s : s + line + "\r\n";
}

// What a decode did, in a form to compare.
struct Outcome {
  int result = 0;
  std::string report, files, log;
  // The defaulted equality compares result, report, files and log together.
  bool operator==(const Outcome&) const = default;
};

class FedDecoder : public ::testing::Test {
 protected:
  testsupport::StartFolder start{std::initializer_list<plat::Dir>{plat::Dir::Data}};
  std::string dir = start / "out";
  // aDsp is a global; its value is kept here and restored in TearDown.
  long trace = aDsp;

  void SetUp() override {
    aDsp = 1;  // the trace lines are compared too
    // The sink catches every log line for the Outcome.
    SetLogSink(Capture);
  }
  void TearDown() override {
    SetLogSink(nullptr);
    aDsp = trace;
  }

  // Flattens the report into one text with | between fields and one entry per decoded file, and
  // lists each stored file with its whole content. It takes the captured log, then removes the
  // output folder so the next decode starts from an empty one.
  Outcome Collect(int result, const DecodeReport& r) {
    Outcome o;
    o.result = result;
    o.report = std::to_string(r.failed) + "|" + r.failure + "|" + std::to_string(r.yenc_reason) + "|" +
               std::to_string(r.later_parts) + "|" + r.ad_desname + "|" + std::to_string(r.ad_errflag) + "|" +
               r.ad_warntext;
    for (const DecodedFile& f : r.files) o.report += "|" + f.path + " " + std::to_string(f.size) + " " + f.verdict;
    if (std::filesystem::exists(dir))
      for (const auto& e : std::filesystem::directory_iterator(dir))
        o.files += e.path().filename().string() + "=" + ReadFile(e.path()) + ";";
    o.log = std::exchange(logged, {});
    std::filesystem::remove_all(dir);
    return o;
  }

  Outcome WholeFile(const std::string& article) {
    const std::string in = start / "article.txt";
    testsupport::WriteAll(in, article);
    DecodeInput input;
    input.ad_desdir = dir;
    DecodeReport report;
    logged.clear();
    // The whole-file path reads the article from disk, and ad_length is left unset.
    const int r = AutoDecodeFile(in.c_str(), nullptr, input, report);
    return Collect(r, report);
  }

  Outcome InPieces(const std::string& article, size_t piece) {
    DecodeInput input;
    input.ad_desdir = dir;
    // The piece decoder is told the full length in advance. Feed gets the article in pieces of the
    // given size, the last one possibly shorter.
    input.ad_length = int64_t(article.size());
    DecodeReport report;
    logged.clear();
    Decoder decoder(input, report);
    for (size_t at = 0; at < article.size(); at += piece) decoder.Feed(std::string_view(article).substr(at, piece));
    const int r = decoder.Finish();
    return Collect(r, report);
  }
};

TEST_F(FedDecoder, EveryPieceSizeGivesTheWholeFileDecode) {
  const std::string one = Random(200, 1), multi = Random(300, 2), uu = Random(100, 3), b64 = Random(120, 4);
  std::string bad_crc = Yenc(one, "bad.bin");
  // The 8 characters after "crc32=" are the CRC, and fixed digits replace them.
  bad_crc.replace(bad_crc.find("crc32=") + 6, 8, "01234567");
  // Cases that store nothing have an empty decoded text and a null verdict: a yEnc part 2 on its
  // own, and a UU block cut at 80 characters. A CRC mismatch still stores the data, with its
  // verdict.
  const struct {
    const char* name;
    std::string article;
    std::string decoded;  // "" when nothing is stored
    const char* verdict;
  } cases[] = {
      {"yEnc single part", "Subject: one\r\n\r\n" + Yenc(one, "one.bin"), one, "crc ok"},
      {"yEnc multipart",
       "Subject: two\r\n\r\n" + Yenc(multi.substr(0, 200), "two.bin", 1, 2, 300) + "\r\n" +
           Yenc(multi.substr(200), "two.bin", 2, 2, 300),
       multi, "crc ok"},
      {"yEnc later part alone", "Subject: p\r\n\r\n" + Yenc(multi.substr(0, 200), "p.bin", 2, 2, 300), "", nullptr},
      {"yEnc CRC mismatch", "Subject: bad\r\n\r\n" + bad_crc, one, "crc mismatch"},
      {"UU", "Subject: u\r\n\r\n" + Uu(uu, "pic.gif"), uu, "no crc"},
      {"UU cut short", "Subject: u\r\n\r\n" + Uu(uu, "cut.gif").substr(0, 80), "", nullptr},
      {"MIME base64",
       "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
       "Content-Type: text/plain\r\n\r\nhello\r\n--XX\r\nContent-Type: image/png; name=\"b.png\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" +
           Base64(b64) + "--XX--\r\n",
       b64, "no crc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = WholeFile(c.article);
    if (c.verdict) {
      // The verdict text is searched for in the report. The stored content must appear as a whole
      // file entry between "=" and ";".
      EXPECT_NE(whole.report.find(c.verdict), std::string::npos) << whole.report;
      EXPECT_NE(whole.files.find("=" + c.decoded + ";"), std::string::npos);
    } else {
      EXPECT_EQ(whole.files, "");
    }
    // Every piece size from 1 byte to the whole article is tried. ASSERT stops at the first size
    // that differs from the whole-file decode.
    for (size_t piece = 1; piece <= c.article.size(); ++piece) {
      const Outcome fed = InPieces(c.article, piece);
      ASSERT_EQ(fed.result, whole.result) << "pieces of " << piece;
      ASSERT_EQ(fed.report, whole.report) << "pieces of " << piece;
      ASSERT_EQ(fed.files, whole.files) << "pieces of " << piece;
      ASSERT_EQ(fed.log, whole.log) << "pieces of " << piece;
    }
  }
}

TEST_F(FedDecoder, InputAfterTheEndOfTheScanIsRefused) {
  // A yEnc header with an impossible size ends the scan at once.
  const std::string article = "=ybegin line=128 size=-5 name=x.bin\r\nmore\r\n";
  DecodeInput input;
  input.ad_desdir = dir;
  DecodeReport report;
  Decoder decoder(input, report);
  // Feed returns false once the scan has ended, here already on the first piece, and refuses
  // anything after.
  EXPECT_FALSE(decoder.Feed(article));
  EXPECT_FALSE(decoder.Feed("anything"));
  // Space offers no more room to fill after the end.
  EXPECT_TRUE(decoder.Space().empty());
  // Finish reports -1, and the report counts one failure.
  EXPECT_EQ(decoder.Finish(), -1);
  EXPECT_EQ(report.failed, 1);
}

}  // namespace
