// The posting line writer, message-id form and the reply end of articles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/deliver.h"
#include "server/post.h"
#include "store/article_record.h"

namespace {

// Runs PostMess into a temporary file and returns what it wrote; used tells how many input bytes
// were consumed.
std::string Write(PostState& st, const std::string& input, int& result, size_t& used) {
  FILE* f = std::tmpfile();
  result = PostMess(st, f, input.data(), input.size(), used);
  std::string out(size_t(std::ftell(f)), '\0');
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

TEST(PostWriter, LinesEndsDotsAndGroup) {
  PostState st;
  int r;
  size_t used;
  // The input mixes LF and CRLF endings, a 5000-byte header line, a dot-stuffed line, a stray CR
  // and a NUL, then the end mark and a following command.
  std::string in = "newsgroups: local.a,local.b\nX: " + std::string(5000, 'x') + "\n\n..dot\r\nx\ry";
  in += '\0';
  in += "z\n.\r\nNEXT\r\n";
  std::string out = Write(st, in, r, used);
  EXPECT_EQ(r, 1);
  // Reading stops right after '.\r\n', and the CR and NUL are dropped to give xyz; endings become
  // CRLF and the end mark itself isn't written.
  EXPECT_EQ(in.substr(used), "NEXT\r\n");
  EXPECT_EQ(st.newsgroup, "local.a");
  EXPECT_EQ(st.body_lines, 2);
  EXPECT_EQ(out, "newsgroups: local.a,local.b\r\nX: " + std::string(5000, 'x') + "\r\n\r\n..dot\r\nxyz\r\n");
}

TEST(PostWriter, TerminatorSplitAcrossPieces) {
  PostState st;
  int r;
  size_t used;
  Write(st, "Subject: s\r\n\r\nbody\r\n.", r, used);
  EXPECT_EQ(r, 0);
  // st carries the partial '.' between calls, so the second piece completes the end.
  Write(st, "\r\n", r, used);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(st.body_lines, 1);
}

TEST(MessageIds, Form) {
  EXPECT_TRUE(MsgIdValid("<a@b>"));
  for (const char* bad : {"", "a@b", "<ab>", "<a b@c>", "<@b>", "<a@>", "<a@b"}) EXPECT_FALSE(MsgIdValid(bad)) << bad;
  EXPECT_FALSE(MsgIdValid("<" + std::string(1000, 'a') + "@b>"));
}

TEST(ArticleText, SplitAndFinish) {
  ArticleParts p = SplitArticle("A: 1\r\nB: 2\r\n\r\nbody\r\n");
  EXPECT_TRUE(p.found);
  // 'A: 1\r\n' and 'B: 2\r\n' are 6 bytes each, so the header ends at 12 and the body starts 2
  // bytes later.
  EXPECT_EQ(p.header_end, 12u);
  EXPECT_EQ(p.body_start, 14u);
  EXPECT_FALSE(SplitArticle("A: 1\r\n").found);
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"x\r\n", "x\r\n.\r\n"},
               {"x", "x\r\n.\r\n"},
               {"x\r\n.\r\n", "x\r\n.\r\n"},
               {"x\n.\n", "x\n.\r\n"},
               {"", ".\r\n"}};
  for (auto& c : cases) {
    std::string d = c.in;
    FinishData(d);
    EXPECT_EQ(d, c.out) << c.in;
  }
}

}  // namespace
