// UU and base64 lines: tables, padding, short lines, illegal characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/decode_state.h"
#include "decode/quad.h"

namespace {

std::string Uu(const std::string& line, QuadState& q) {
  uint8_t out[70];
  const int n = UuDecodeLine(line.data(), static_cast<int>(line.size()), out, q);
  return n < 0 ? "<illegal>" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(Uu, Lines) {
  struct Case {
    std::string line, out;
  } cases[] = {
      {"#86)C", "abc"},
      {"!80``", "a"},
      {"!80", "a"},  // trailing blanks stripped: missing chars are zero bits
      {"\"86)", std::string("ab")},
      {"`", ""},              // length 0 reads one quad and stores nothing
      {"~abc", "<illegal>"},  // length character 94 is illegal
  };
  for (const auto& c : cases) {
    QuadState q;
    EXPECT_EQ(Uu(c.line, q), c.out) << c.line;
    EXPECT_EQ(q.ichar, 0);
  }
  QuadState q;
  Uu("#8~)C", q);  // "~" is no UU character
  EXPECT_EQ(q.ichar, 1);
  DecodeState st;
  EXPECT_TRUE(IcharFinish(q, st));
  EXPECT_STREQ(st.attname, "(iChar)");
}

TEST(Base64, Lines) {
  struct Case {
    std::vector<std::string> lines;
    std::string out;
    bool complete;
  } cases[] = {
      {{"QQ=="}, "A", true},
      {{"QUI="}, "AB", true},
      {{"QUJD"}, "ABC", false},
      {{"QU", "JD"}, "ABC", false},  // a quad split over two lines keeps its data
      {{"QUJDR", "A=="}, "ABCD", true},
      {{"QUJ"}, "AB", false},  // unpadded end: flushed at the end
      {{""}, "", false},
  };
  for (const auto& c : cases) {
    QuadState q;
    std::string got;
    bool done = false;
    for (const auto& l : c.lines) {
      uint8_t out[64];
      const int n = MimeDecodeLine(l.data(), static_cast<int>(l.size()), out, q, &done);
      got.append(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    }
    uint8_t out[4];
    got.append(reinterpret_cast<char*>(out), static_cast<size_t>(MimeFlush(out, q)));
    EXPECT_EQ(got, c.out) << c.lines[0];
    EXPECT_EQ(done, c.complete);
  }
  QuadState q;
  bool done;
  uint8_t out[16];
  MimeDecodeLine("Q-JD", 4, out, q, &done);
  EXPECT_EQ(q.ichar, 1);
}

}  // namespace
