// The one header scanner every reader of header lines uses.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/header_scan.h"

namespace {

// One table row: the text scanned, the header name asked for and the expected result; `complete`
// defaults to true, so only rows whose value is cut off or never ends set it false.
struct Case {
  const char* what;
  std::string text;
  const char* name;
  bool found;
  std::string value;
  bool complete = true;
};

TEST(HeaderScan, FindsTheFirstLineOfANameWhereverItStands) {
  // Longer than the scanned window, so a header after it is out of reach, and a value made of it
  // is cut: "Subject: " takes 9 bytes, leaving kHeaderScanMax - 9 of the x's.
  const std::string filler(9000, 'x');
  const Case cases[] = {
      {"first line", "Newsgroups: a.b\r\nFrom: x\r\n\r\nbody\r\n", "Newsgroups", true, "a.b"},
      {"middle", "From: x\r\nNewsgroups: a.b,c.d\r\nSubject: s\r\n\r\n", "Newsgroups", true, "a.b,c.d"},
      {"last line, LF only", "From: x\nNewsgroups: a.b\n\nbody\n", "Newsgroups", true, "a.b"},
      {"capitals", "FROM: x\r\nNEWSGROUPS: a.b\r\n\r\n", "Newsgroups", true, "a.b"},
      {"small letters asked", "Message-ID: <a@b>\r\n\r\n", "message-id", true, "<a@b>"},
      {"first of two", "Message-ID: <1@x>\r\nMessage-ID: <2@x>\r\n\r\n", "Message-ID", true, "<1@x>"},
      {"blanks and TABs trimmed", "Subject: \t hello world \t\r\n\r\n", "Subject", true, "hello world"},
      {"empty value", "References:\r\nFrom: x\r\n\r\n", "References", true, ""},
      {"folded", "Subject: a long\r\n  subject line\r\n\tends here\r\nFrom: x\r\n\r\n", "Subject", true,
       "a long  subject line\tends here"},
      {"fold of another header ignored", "X-A: one\r\n two\r\nSubject: s\r\n\r\n", "Subject", true, "s"},
      {"missing", "From: x\r\n\r\nNewsgroups: in.the.body\r\n", "Newsgroups", false, ""},
      {"prefix of a longer name", "Newsgroups-Old: a.b\r\n\r\n", "Newsgroups", false, ""},
      {"no colon", "Newsgroups a.b\r\n\r\n", "Newsgroups", false, ""},
      {"no empty line: the whole text is header", "From: x\r\nLines: 3", "Lines", true, "3", false},
      {"beyond the first 8 KB", "X-Fill: " + filler + "\r\nNewsgroups: a.b\r\n\r\n", "Newsgroups", false, ""},
      {"line cut at 8 KB", "Subject: " + filler + "\r\n\r\n", "Subject", true, std::string(kHeaderScanMax - 9, 'x'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderField f = ScanHeader(c.text, c.name);
    EXPECT_EQ(f.found, c.found);
    EXPECT_EQ(f.value, c.value);
    // Rows for absent headers say nothing about `complete`, so it is checked only where the field
    // was found.
    if (c.found) {
      EXPECT_EQ(f.complete, c.complete);
    }
  }
}

TEST(HeaderScan, SeveralNamesInOnePass) {
  static constexpr std::array<std::string_view, 4> kNames = {"Subject", "From", "Lines", "Approved"};
  // "Approved" stands after the empty line, in the body, so it must stay unfound; "from" in small
  // letters still matches, and the folded " one" joins Subject as "s one".
  auto f = ScanHeaders("from: me\r\nSubject: s\r\n one\r\nLines: 7\r\n\r\nApproved: body\r\n", kNames);
  EXPECT_EQ(f[0].value, "s one");
  EXPECT_EQ(f[1].value, "me");
  EXPECT_EQ(f[2].value, "7");
  EXPECT_FALSE(f[3].found);
}

TEST(HeaderScan, SingleLines) {
  EXPECT_TRUE(HeaderNameIs("newsgroups: a", "Newsgroups"));
  // A name without a colon is not a header line.
  EXPECT_FALSE(HeaderNameIs("Newsgroups", "Newsgroups"));
  EXPECT_FALSE(HeaderNameIs("News: a", "Newsgroups"));
  // Blanks, TABs and the trailing CR are trimmed around the value; a line without a colon has an
  // empty value.
  EXPECT_EQ(HeaderLineValue("Path: \t a!b \r"), "a!b");
  EXPECT_EQ(HeaderLineValue("no colon"), "");
}

}  // namespace
