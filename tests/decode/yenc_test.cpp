// yDecode and yEncode on real files: round trips, markers, result codes,
// line-length reports, the line reader and the clean copy.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "decode/cpu_features.h"
#include "decode/decode_state.h"
#include "decode/yenc.h"

namespace {

// Returns an anonymous temporary file holding s, rewound so the first read starts at byte 0. The
// caller closes it.
FILE* FileWith(const std::string& s) {
  FILE* f = tmpfile();
  fwrite(s.data(), 1, s.size(), f);
  rewind(f);
  return f;
}

// Rewinds first, so it returns the whole file even right after a writer has left the position at
// the end.
std::string ReadAll(FILE* f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// part, parts and filesize go straight to yEncode. The zero defaults give the single-part header
// that HeaderTrailerAndEdgeBytes expects.
std::string Encode(const std::string& data, int part = 0, int parts = 0, long filesize = 0) {
  FILE* in = FileWith(data);
  FILE* out = tmpfile();
  EXPECT_EQ(yEncode(out, "f.bin", in, static_cast<long>(data.size()), part, parts, filesize), 0);
  std::string s = ReadAll(out);
  fclose(in);
  fclose(out);
  return s;
}

// name receives st.attname after decoding. The tests read problems from it, as in "(crc=$...)",
// "(size=3)" or "(len=3)", and it stays empty when every check passes.
struct Decoded {
  int rc;
  std::string out;
  std::string name;
  uint32_t reslen = 0, resfilecrc = 0;
};

// Decodes `text` that begins with its =ybegin line (parsed here simply).
Decoded Decode(const std::string& text, long line, long size, int part) {
  FILE* in = FileWith(text);
  FILE* out = tmpfile();
  char buf[4100];
  DecodeState st;
  // ad_length starts at the whole text and is lowered by the line reader as bytes are consumed.
  st.ad_length = static_cast<int32_t>(text.size());
  strcpy(st.attext, ".bin");
  // The =ybegin line is consumed here and not parsed. yDecode starts at the line after it and gets
  // line, size and part from the arguments instead.
  ad_fgetscr(st, buf, sizeof buf, in);  // the =ybegin line
  Decoded d;
  d.rc = yDecode(st, out, in, line, size, part);
  d.out = ReadAll(out);
  d.name = st.attname;
  d.reslen = st.ad_reslen;
  d.resfilecrc = st.ad_resfilecrc;
  fclose(in);
  fclose(out);
  return d;
}

std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(YEncode, HeaderTrailerAndEdgeBytes) {
  // With empty input the trailer follows the header directly, crc32 of no bytes is 00000000, and a
  // space precedes the final CRLF.
  EXPECT_EQ(Encode(""), "=ybegin line=128 size=0 name=f.bin\r\n=yend size=0 crc32=00000000 \r\n");
  EXPECT_NE(Encode(std::string(1, char(214))).find("\r\n=@\r\n=yend size=1 crc32="), std::string::npos);
  std::string e = Encode(std::string(1, char(4)) + std::string(1, char(4)));
  EXPECT_NE(e.find("\r\n=n.\r\n"), std::string::npos) << e;  // dot escaped only in column 1
  const std::string p1 = Encode(std::string(10, 'a'), 1, 2, 15);
  // The search starts at 50 because the 42-character =ybegin line plus its CRLF ends at 44. The
  // CRLF found is therefore the one that ends the =ypart line.
  EXPECT_EQ(p1.substr(0, p1.find("\r\n", 50)), "=ybegin part=1 line=128 size=15 name=f.bin\r\n=ypart begin=1 end=10");
  const std::string p2 = Encode(std::string(5, 'a'), 2, 2, 15);
  EXPECT_NE(p2.find("=ypart begin=11 end=15\r\n"), std::string::npos);
  EXPECT_NE(p2.find("=yend size=5 part=2 pcrc32="), std::string::npos);
}

TEST(YEncode, EscapeAtColumn127MakesLongLine) {
  // 126 plain bytes, then one that needs escaping: the line has 129 columns.
  std::string data(126, 'a');
  data += char(214);
  data += "bb";
  const std::string e = Encode(data);
  // start is just past the header's CRLF, so the distance to the next CRLF is the length of the
  // first data line.
  const size_t start = e.find("\r\n") + 2;
  EXPECT_EQ(e.find("\r\n", start) - start, 128u);
}

TEST(YDecode, RoundTripEveryPathAndSize) {
  for (int p = 0; p <= static_cast<int>(BestCpuPath()); ++p) {
    SetCodecPath(static_cast<CpuPath>(p));
    for (size_t n : {0, 1, 127, 128, 129, 4095, 4096, 4097, 20000}) {
      const std::string data = Random(n, static_cast<unsigned>(n));
      const Decoded d = Decode(Encode(data), 128, static_cast<long>(n), 0);
      EXPECT_EQ(d.rc, 0);
      EXPECT_EQ(d.out, data) << n;
      EXPECT_EQ(d.name, "");
      EXPECT_EQ(d.reslen, n);
    }
  }
}

TEST(YDecode, Multipart) {
  const std::string data = Random(5000, 7);
  const std::string a = data.substr(0, 3000), b = data.substr(3000);
  const std::string pa = Encode(a, 1, 2, 5000), pb = Encode(b, 2, 2, 5000);
  const std::string body = pa.substr(pa.find("\r\n") + 2);
  // Header plus body rebuilds pa exactly. A non-yEnc line then sits before part 2, so the decoder
  // has to skip foreign text between parts.
  Decoded d = Decode(pa.substr(0, pa.find("\r\n") + 2) + body + "junk between\r\n" + pb, 128, 5000, 1);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.out, data);
  EXPECT_EQ(d.reslen, 5000u);
  EXPECT_EQ(
      d.resfilecrc, 0u + [&] {
        uint32_t r = 0xFFFFFFFFu;
        for (unsigned char c : data) {
          r ^= c;
          for (int k = 0; k < 8; ++k) r = (r & 1) ? 0xEDB88320u ^ (r >> 1) : r >> 1;
        }
        return r ^ 0xFFFFFFFFu;
      }());
  // Part 2 missing, part 3 present: result 1.
  const std::string p3 = Encode(b, 3, 3, 9000);
  // When part 3 arrives where part 2 was expected, the result is 1. When input ends where part 2
  // was expected, the result is 101.
  d = Decode(pa + p3, 128, 9000, 1);
  EXPECT_EQ(d.rc, 1);
  // End of input where part 2 was expected.
  d = Decode(pa, 128, 5000, 1);
  EXPECT_EQ(d.rc, 101);
}

TEST(YDecode, MarkersAndResults) {
  const std::string head = "=ybegin line=128 size=3 name=x\r\n";
  const std::string abc = "\x8b\x8c\x8d";  // "abc" + 42
  struct Case {
    std::string body;
    long size;
    int rc;
    std::string name;
  } cases[] = {
      {abc + "\r\n=yend size=3 crc32=352441c2 \r\n", 3, 0, ""},
      {abc + "\r\n=yend size=3\r\n", 3, 0, ""},                 // no CRC: no check
      {abc + "\r\n=yend size=3 crc32=00000001\r\n", 3, 0, ""},  // old encoder
      {abc + "\r\n=yend size=3 crc32=12345678\r\n", 3, 0, "(crc=$352441c2)"},
      {abc + "\r\n=yend size=4 crc32=352441c2\r\n", 3, 0, "(size=3)"},
      {abc + "\r\n=yend size=3 crc32=352441c2\r\n", 5, 0, "(len=3)"},
      {abc + "=\r\n=yend size=3\r\n", 3, 2, ""},  // escape at line end
      {abc + "\r\n=ybegin x\r\n", 3, 1, ""},
      {abc + "\r\n", 3, 1, ""},  // end of input
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(head + c.body, 128, c.size, 0);
    EXPECT_EQ(d.rc, c.rc) << c.body;
    EXPECT_EQ(d.name, c.name) << c.body;
    // Output is compared only on success. The failing cases check just the result code and the
    // report.
    if (c.rc == 0) {
      EXPECT_EQ(d.out, "abc");
    }
  }
}

TEST(YDecode, PcrcOfOneIsCompared) {
  const std::string t =
      "=ybegin part=1 line=128 size=3 name=x\r\n=ypart begin=1 end=3\r\n"
      "\x8b\x8c\x8d\r\n=yend size=3 part=1 pcrc32=00000001\r\n";
  // Unlike a single-part crc32 of 00000001, which is accepted unchecked, a pcrc32 of 00000001 is
  // compared. The report then carries the computed value.
  const Decoded d = Decode(t, 128, 3, 1);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.name, "(crc=$352441c2)");
}

TEST(YDecode, LineLengthsAreReportedNotFatal) {
  // line=4: a short line before another data line is one error; a line of 5
  // ending in "=" at position 3 is not.
  const std::string t = "=ybegin line=4 size=13 name=x\r\nkkk\r\nkkkk\r\nkkk=}\r\nkk\r\n=yend size=13\r\n";
  // The 13 bytes are 3 + 4 + 4 + 2: the line "kkk=}" holds three plain bytes and one escape.
  const Decoded d = Decode(t, 4, 13, 0);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.out.size(), 13u);
  EXPECT_EQ(d.name, "");
}

TEST(LineReader, LengthCleanCopyAndLineEnds) {
  FILE* f = FileWith("ab\r\ncd\ne\rf\r\n" + std::string(10, 'x'));
  CleanCopy clean(15);
  DecodeState st;
  st.clean = &clean;
  st.ad_cleanmode = 1;
  st.ad_length = 1000;
  // With an 8-byte buffer each call returns at most 7 characters, so the ten x characters come
  // back as 7 and then 3.
  char buf[8];
  EXPECT_EQ(ad_fgetscr_n(st, buf, sizeof buf, f), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(ad_fgetscr_n(st, buf, sizeof buf, f), 2);
  // "e\rf\r\n" is 5 bytes. The inner CR is kept and only the final CR LF is stripped, giving 3.
  EXPECT_EQ(ad_fgetscr_n(st, buf, sizeof buf, f), 3);  // a CR without LF stays
  EXPECT_EQ(std::string(buf, 3), "e\rf");
  EXPECT_EQ(ad_fgetscr_n(st, buf, sizeof buf, f), 7);  // size-1 characters at most
  EXPECT_EQ(clean.overflow, 1);
  EXPECT_EQ(clean.text, "ab\r\ncd\ne\rf\r\n");
  EXPECT_EQ(clean.lastlen, 5);
  // The four reads consumed 4 + 3 + 5 + 7 = 19 bytes. At end of file ad_length drops to 0 instead
  // of 1000 - 22.
  EXPECT_EQ(st.ad_length, 1000 - 19);
  EXPECT_EQ(ad_fgetscr_n(st, buf, sizeof buf, f), 3);
  EXPECT_EQ(ad_fgetscr(st, buf, sizeof buf, f), nullptr);
  EXPECT_EQ(st.ad_length, 0);
  fclose(f);
}

TEST(Helpers, HexToUlongAndCrc) {
  // Parsing stops at the first non-hex character. A null pointer gives all ones and an empty
  // string gives 0. CrcSum also counts the bytes it was given in crc_anz.
  EXPECT_EQ(hex_to_ulong("cbf43926 "), 0xCBF43926u);
  EXPECT_EQ(hex_to_ulong("CBF4x"), 0xCBF4u);
  EXPECT_EQ(hex_to_ulong(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(hex_to_ulong(""), 0u);
  CrcSum crc;
  for (char c : std::string("123456789")) crc.Add(static_cast<uint8_t>(c));
  EXPECT_EQ(crc.Value(), 0xCBF43926u);
  EXPECT_EQ(crc.crc_anz, 9);
}

}  // namespace
