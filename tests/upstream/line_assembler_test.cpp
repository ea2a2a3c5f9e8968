/*
 * LineAssembler gathers fed bytes and hands them back at several levels. Line gives whole reply
 * lines without their line end. Data gives data lines or pieces of long ones, with cont set on the
 * pieces that continue a line. DataBlock gives runs of whole lines with CR LF, reporting the
 * terminator through ended. Held counts the bytes kept, TakeAll returns what is left, and Progress
 * counts what was taken. The tests feed the same text cut at every offset and expect results that
 * do not depend on where reads end.
 */
#include "upstream/sessions/line_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Feeds `text` cut at the given offsets and collects the lines as they come.
std::vector<std::string> LinesCut(const std::string& text, const std::vector<size_t>& cuts) {
  LineAssembler a;
  std::vector<std::string> lines;
  size_t from = 0;
  // Takes out every finished line after each feed, as a reader would after each read.
  auto drain = [&] {
    std::string l;
    while (a.Line(l) == LineAssembler::Got::Line) lines.push_back(l);
  };
  for (size_t c : cuts) {
    a.Feed(std::string_view(text).substr(from, c - from));
    drain();
    from = c;
  }
  a.Feed(std::string_view(text).substr(from));
  drain();
  return lines;
}

TEST(LineAssembler, EveryCutGivesTheSameLines) {
  // The last text mixes bare LF with CR LF and holds an empty line.
  const std::vector<std::string> texts = {
      "200 news.example ready\r\n",
      "381 password please\r\n",
      "200 hello\r\n211 5 1 5 alt.test\r\n",
      "bare\nlf\r\n\r\nempty above\r\n",
  };
  for (const auto& t : texts) {
    auto whole = LinesCut(t, {});
    for (size_t cut = 1; cut < t.size(); ++cut) EXPECT_EQ(LinesCut(t, {cut}), whole) << t << " cut at " << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < t.size(); ++i) every.push_back(i);
    EXPECT_EQ(LinesCut(t, every), whole) << t;
  }
}

TEST(LineAssembler, StatusLineAndDataInOneReadAreBothKept) {
  LineAssembler a;
  a.Feed("220 0 <a@b> article\r\nPath: x\r\n\r\nbody\r\n.\r\n205 bye\r\npartial");
  std::vector<std::string> got;
  std::string l;
  while (a.Line(l) == LineAssembler::Got::Line) got.push_back(l);
  // Line returns the "." and the reply after it like any other line, and "partial", 7 bytes with
  // no line end, stays held.
  EXPECT_EQ(got, (std::vector<std::string>{"220 0 <a@b> article", "Path: x", "", "body", ".", "205 bye"}));
  EXPECT_EQ(a.Held(), 7u);
  a.Feed("\r\n");
  ASSERT_EQ(a.Line(l), LineAssembler::Got::Line);
  EXPECT_EQ(l, "partial");
}

TEST(LineAssembler, NoLineUntilTheLineEnd) {
  LineAssembler a;
  std::string l;
  // A CR alone does not end the line, since an LF may still follow it in the next read.
  a.Feed("200 ready\r");
  EXPECT_EQ(a.Line(l), LineAssembler::Got::None);
  a.Feed("\n");
  ASSERT_EQ(a.Line(l), LineAssembler::Got::Line);
  EXPECT_EQ(l, "200 ready");
  EXPECT_EQ(a.Held(), 0u);
}

struct DataCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;  // up to and without the terminator
  std::string after;               // bytes held after the terminator
};

// Reads data lines up to the terminator, feeding the text cut at `cut`.
void ReadData(const DataCase& c, size_t cut) {
  LineAssembler a;
  std::vector<std::string> got;
  bool done = false;
  auto drain = [&] {
    std::string l;
    bool cont = false;
    while (!done) {
      auto p = a.Data(l, cont);
      if (p == LineAssembler::Piece::None) return;
      if (p == LineAssembler::Piece::Line && !cont && LineAssembler::IsTerminator(l)) {
        done = true;
        return;
      }
      if (cont)
        got.back() += l;
      else
        got.push_back(l);
    }
  };
  a.Feed(std::string_view(c.text).substr(0, cut));
  drain();
  a.Feed(std::string_view(c.text).substr(cut));
  drain();
  EXPECT_TRUE(done) << c.name << " cut " << cut;
  EXPECT_EQ(got, c.lines) << c.name << " cut " << cut;
  EXPECT_EQ(a.TakeAll(), c.after) << c.name << " cut " << cut;
}

// The same data read as an article body is: blocks where they can be
// taken, single lines where not; the bytes written must be the lines each
// with CR LF.
void ReadBlocks(const DataCase& c, size_t cut) {
  LineAssembler a;
  std::string bytes;
  bool done = false;
  auto drain = [&] {
    std::string l;
    bool cont = false;
    while (!done) {
      bool ended = false;
      bytes += a.DataBlock(ended);
      if (ended) {
        done = true;
        return;
      }
      auto p = a.Data(l, cont);
      if (p == LineAssembler::Piece::None) return;
      if (p == LineAssembler::Piece::Line && !cont && LineAssembler::IsTerminator(l)) {
        done = true;
        return;
      }
      bytes += l;
      if (p == LineAssembler::Piece::Line) bytes += "\r\n";
    }
  };
  a.Feed(std::string_view(c.text).substr(0, cut));
  drain();
  a.Feed(std::string_view(c.text).substr(cut));
  drain();
  std::string want;
  for (const std::string& l : c.lines) want += l + "\r\n";
  EXPECT_TRUE(done) << c.name << " cut " << cut;
  EXPECT_EQ(bytes, want) << c.name << " cut " << cut;
  EXPECT_EQ(a.TakeAll(), c.after) << c.name << " cut " << cut;
}

TEST(LineAssembler, MultiLineDataCutAnywhere) {
  const std::string longline(3000, 'x');
  // Stuffed dots are kept as sent, bare LF ends lines, and bytes after the terminator stay held
  // for TakeAll.
  const std::vector<DataCase> cases = {
      {"plain", "a\r\nb\r\n.\r\n", {"a", "b"}, ""},
      {"stuffed dots stay", "..\r\n...x\r\n.a\r\n.\r\n", {"..", "...x", ".a"}, ""},
      {"terminator then next reply", "a\r\n.\r\n205 bye\r\n", {"a"}, "205 bye\r\n"},
      {"empty lines", "\r\n\r\nz\r\n.\r\n", {"", "", "z"}, ""},
      {"long line", longline + "\r\n.\r\n", {longline}, ""},
      {"long line ending in dot", longline + ".\r\n.\r\n", {longline + "."}, ""},
      {"bare line ends", "a\nb\r\n.x\n\n.\n", {"a", "b", ".x", ""}, ""},
      {"terminator with bare LF, then more", "a\r\n.\nrest", {"a"}, "rest"},
  };
  for (const auto& c : cases)
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      ReadData(c, cut);
      ReadBlocks(c, cut);
    }
}

TEST(LineAssembler, LongPieceIsHandedOutAndItsRestContinuesIt) {
  LineAssembler a;
  std::string l;
  bool cont = false;
  a.Feed(std::string(LineAssembler::kLongLine, 'y'));
  EXPECT_EQ(a.Data(l, cont), LineAssembler::Piece::None);  // 1024 bytes are held
  a.Feed("y\r");
  // After one more byte and a CR, the long piece comes out without a line end, and a continued
  // empty line later closes it.
  ASSERT_EQ(a.Data(l, cont), LineAssembler::Piece::Partial);
  EXPECT_FALSE(cont);
  EXPECT_EQ(l.size(), LineAssembler::kLongLine + 1);  // the CR is kept back
  a.Feed("\n.\r\n");
  ASSERT_EQ(a.Data(l, cont), LineAssembler::Piece::Line);
  EXPECT_TRUE(cont);
  EXPECT_EQ(l, "");
  ASSERT_EQ(a.Data(l, cont), LineAssembler::Piece::Line);
  EXPECT_FALSE(cont);
  EXPECT_TRUE(LineAssembler::IsTerminator(l));
}

// A line past its limit is reported once and dropped whole, wherever the
// reads cut it, and the lines around it come through unchanged; while it
// lasts, no more than the limit and one read are held.
TEST(LineAssembler, LinePastItsLimitIsDroppedOnce) {
  // The 1000-byte line is over the limit of 64, while a line of exactly 64 bytes is accepted.
  const size_t limit = 64;
  const std::string text = "before\r\n" + std::string(1000, 'z') + "\r\nafter\r\n" + std::string(limit, 'k') + "\r\n";
  for (size_t chunk : {1, 7, 64, 65, 200, 5000}) {
    LineAssembler a;
    std::vector<std::string> lines;
    int too_long = 0;
    size_t most = 0;
    for (size_t at = 0; at < text.size(); at += chunk) {
      a.Feed(std::string_view(text).substr(at, chunk));
      most = std::max(most, a.Held());
      std::string l;
      for (;;) {
        auto got = a.Line(l, limit);
        if (got == LineAssembler::Got::None) break;
        if (got == LineAssembler::Got::TooLong)
          ++too_long;
        else
          lines.push_back(l);
      }
    }
    EXPECT_EQ(too_long, 1) << "chunk " << chunk;
    EXPECT_EQ(lines, (std::vector<std::string>{"before", "after", std::string(limit, 'k')})) << "chunk " << chunk;
    if (chunk < 1000) {
      // The bound is the limit plus two line-end bytes plus one read.
      EXPECT_LE(most, limit + 2 + chunk) << "chunk " << chunk;
    }
    EXPECT_EQ(a.Held(), 0u);
  }
}

TEST(LineAssembler, EndlessLineHoldsNoMoreThanItsLimit) {
  LineAssembler a;
  std::string l;
  const std::string block(8192, 'e');
  int too_long = 0;
  // 2000 reads of 8192 bytes is 16384000 bytes with no line end. Line without a limit uses
  // kReplyMax.
  for (int i = 0; i < 2000; ++i) {  // 16 MB without a line end
    a.Feed(block);
    if (a.Line(l) == LineAssembler::Got::TooLong) ++too_long;
    ASSERT_LE(a.Held(), LineAssembler::kReplyMax + block.size());
  }
  EXPECT_EQ(too_long, 1);
  // "tail" ends the overlong line and is dropped without a second report, so the next line
  // returned is "200 next".
  a.Feed("tail\r\n200 next\r\n");
  ASSERT_EQ(a.Line(l), LineAssembler::Got::Line);
  EXPECT_EQ(l, "200 next");
}

// Progress counts what was taken, never bytes alone.
TEST(LineAssembler, ProgressCountsLinesNotBytes) {
  LineAssembler a;
  std::string l;
  bool cont = false;
  a.Feed("2");
  a.Feed("0");
  EXPECT_EQ(a.Line(l), LineAssembler::Got::None);
  EXPECT_EQ(a.Progress(), 0u);
  // Two one-byte feeds without a line end leave Progress at 0; it rises only when a line or a
  // block is taken.
  a.Feed("0\r\nbody");
  EXPECT_EQ(a.Line(l), LineAssembler::Got::Line);
  EXPECT_EQ(a.Progress(), 1u);
  EXPECT_EQ(a.Data(l, cont), LineAssembler::Piece::None);
  EXPECT_EQ(a.Progress(), 1u);
  a.Feed(" line\r\n");
  bool ended = false;
  // The held "body" and the fed " line" come out as one block. Taking that block raises Progress
  // to 2, while the earlier Data call that returned None did not.
  EXPECT_EQ(a.DataBlock(ended), "body line\r\n");
  EXPECT_EQ(a.Progress(), 2u);
}

}  // namespace
