// The own Xref line of a stored article: only the Xref lines change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "store/xref.h"

namespace {

// Reads the whole file as raw bytes in binary mode, so CR LF pairs and the large body compare
// exactly against the expected text.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Case {
  const char* what;
  std::string before;
  std::string after;
};

TEST(OwnXref, ReplacesTheXrefLinesAndNothingElse) {
  // The body holds its own "Xref:" line after the blank line and 200000 more bytes, so each case
  // shows that only header lines are touched and that a large body passes through unchanged.
  const std::string body = "body\r\nXref: in the body stays\r\n" + std::string(200000, 'b') + "\r\n";
  const std::string mine = "Xref: here.example local.test:8";
  // The cases cover several inputs: a provider's line is replaced in place; a folded continuation
  // and a second line spelled "XREF" both go, leaving one own line where the first stood; LF ends
  // stay LF; "X-Xref" is not matched; a line that already matches ours is left alone.
  const Case cases[] = {
      {"provider's line", "Path: a!b\r\nXref: news.example alt.binaries.test:7\r\nLines: 3\r\n\r\n" + body,
       "Path: a!b\r\n" + mine + "\r\nLines: 3\r\n\r\n" + body},
      {"folded and repeated", "Xref: p.example a.b:1\r\n c.d:2\r\nFrom: x\r\nXREF: q.example e.f:3\r\n\r\n" + body,
       mine + "\r\nFrom: x\r\n\r\n" + body},
      {"LF line ends", "From: x\nxref: p.example a.b:1\n\n" + body, "From: x\n" + mine + "\n\n" + body},
      {"none: unchanged", "From: x\r\nX-Xref: p.example a.b:1\r\n\r\n" + body,
       "From: x\r\nX-Xref: p.example a.b:1\r\n\r\n" + body},
      {"already ours: unchanged", mine + "\r\n\r\n" + body, mine + "\r\n\r\n" + body},
  };
  char dir[] = "/tmp/orvalt-xref-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/article";
  for (const Case& c : cases) {
    // From the file, and from the bytes the caller holds: the same result.
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (held ? " (held)" : ""));
      std::ofstream(file, std::ios::binary) << c.before;
      EXPECT_EQ(SetOwnXref(file, "here.example", "local.test", 8, held ? c.before : std::string_view()), 0);
      EXPECT_EQ(Slurp(file), c.after);
      // A ".xref" file beside the article would be a work copy left over from the rewrite.
      EXPECT_NE(access((file + ".xref").c_str(), F_OK), 0);  // no copy left behind
    }
  }
  std::remove(file.c_str());
  // The file was removed just above, so this checks the -1 return for an article that does not
  // exist.
  EXPECT_EQ(SetOwnXref(file, "here.example", "local.test", 8), -1);  // missing file
  rmdir(dir);
}

}  // namespace
