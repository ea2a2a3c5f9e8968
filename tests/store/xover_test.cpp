// Group header files: intake of overview batches, the offset index, range
// reading, parked transfers, message-id by number, article overview lines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>

#include "groups_test_util.h"
#include "store/article_record.h"
#include "store/overview_line.h"
#include "store/tree_check.h"
#include "store/xover.h"

using namespace groupstest;
namespace fs = std::filesystem;

namespace {

// Builds a provider overview line without its line end: number, subject, from, date, id, empty
// references, size 100 and 10 lines, joined by tabs. For example, Line(900, "<a@x>") gives
// "900\tSubject 900\tme@x\tdate\t<a@x>\t\t100\t10". Callers add "\r\n" themselves, so a test can
// place defective lines between good ones.
std::string Line(long n, const std::string& id) {
  return std::to_string(n) + "\tSubject " + std::to_string(n) + "\tme@x\tdate\t" + id + "\t\t100\t10";
}

// Each test starts with the two groups alt.bin and alt.other added, so batches for them can be
// filed. A batch naming any other group is refused.
class XoverTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    ASSERT_EQ(AddNewGroup("alt.bin", 0, 0, 1), 0);
    ASSERT_EQ(AddNewGroup("alt.other", 0, 0, 1), 0);
  }
  // Writes a batch into the group's server folder as a Server line, then a Newsgroup line, then
  // the body. It returns the path. Tests that leave one batch in place and add another pass a
  // different name, so the first file is not overwritten.
  std::string Batch(const std::string& group, const std::string& body, const std::string& name = "a.xov") {
    std::string p = Server(group + "/" + name);
    WriteAll(p, "Server: news.example\r\nNewsgroup: " + group + "\r\n" + body);
    return p;
  }
  // XoverLocal appends the stored overview lines for numbers first..last to out. Its return value
  // is ignored here, so an empty range, a range past the end or an unknown group all show up as an
  // empty string.
  std::string Range(const char* group, long first, long last) {
    std::string out;
    XoverLocal(group, first, last, out);
    return out;
  }
  // Reads the offset index as raw 4-byte entries in host byte order, one per header line. Any
  // trailing partial entry is dropped by the division.
  std::vector<int32_t> Index(const std::string& group) {
    std::string s = ReadAll(Server(group + "/x-idx.dat"));
    std::vector<int32_t> v(s.size() / 4);
    std::memcpy(v.data(), s.data(), v.size() * 4);
    return v;
  }
};

}  // namespace

// The batch holds a good line, a ".skipped" line, a second line with the same id, a line without
// tabs and one with an invalid id. Only the first is filed, and it is renumbered: provider number
// 900 becomes local number 2 behind the "+000000000\t" prefix.
TEST_F(XoverTest, FirstHeaderGetsNumberTwoAndDuplicatesAddOneLine) {
  std::string p = Batch("alt.bin", Line(900, "<a@x>") + "\r\n.skipped\r\n" + Line(901, "<a@x>") + "\r\n" +
                                       "1\tno\ttabs\r\n" + Line(902, "bad-id") + "\r\n");
  ASSERT_EQ(XmanAddNew(p.c_str(), 0), 0);
  // A batch that was filed is removed from the server folder.
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(ReadAll(Server("alt.bin/x-head.dat")), "+000000000\t2\tSubject 900\tme@x\tdate\t<a@x>\t\t100\t10\r\n");
  EXPECT_EQ(Index("alt.bin"), std::vector<int32_t>{0});
  int n = GetGroupNumber("alt.bin");
  EXPECT_EQ(grp[n].grp_headmin, 2);
  EXPECT_EQ(grp[n].grp_headmax, 2);
  EXPECT_EQ(grp[n].grp_headanz, 1);
  EXPECT_EQ(grp[n].grp_new, 1);
  TreeRecord rec;
  // The id's tree record holds the group code at word 4, the local number at word 8 and
  // kUnknownServerBit at word 12.
  ASSERT_EQ(TreeFind(kTreeMsg, "<a@x>", rec), 1);
  EXPECT_EQ(long(rec.Word(4)), grp[n].grp_code);
  EXPECT_EQ(rec.Word(8), 2u);
  EXPECT_EQ(rec.Word(12), kUnknownServerBit);
  EXPECT_NE(Events().find("Defective line (missing Tabs)"), std::string::npos);
  EXPECT_NE(Events().find("Defective line (MsgID invalid)"), std::string::npos);
  EXPECT_EQ(Range("alt.bin", 1, 100), "2\tSubject 900\tme@x\tdate\t<a@x>\t\t100\t10\r\n");
  std::string msgid;
  long lines = 0;
  EXPECT_EQ(XmanGetMsgId("alt.bin", 2, msgid, lines), 0);
  EXPECT_EQ(msgid, "<a@x>");
  EXPECT_EQ(lines, 10);
  // Number 3 was never filed, so the lookup returns 1 instead of 0.
  EXPECT_EQ(XmanGetMsgId("alt.bin", 3, msgid, lines), 1);
  EXPECT_EQ(OrderByArticle("alt.bin", 2), -1);  // no download queue yet
}

// Rewriting the batch so it names an unknown group makes the single filing return 2 and leave the
// file in place. XmanAddAll then moves the file aside with an ".err" suffix.
TEST_F(XoverTest, FailedBatchesAreMovedAsideAndLongIdsRefused) {
  std::string p = Batch("alt.bin", Line(1, "<b@x>") + "\r\n");
  WriteAll(p, "Server: s\r\nNewsgroup: alt.nosuch\r\n" + Line(1, "<b@x>") + "\r\n");
  EXPECT_EQ(XmanAddNew(p.c_str(), 0), 2);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(XmanAddAll("alt.bin"), 2);
  EXPECT_TRUE(fs::exists(p + ".err"));
  // This id is two characters longer than the longest message key, so its line is refused. The
  // following line still becomes number 2.
  std::string longid = "<" + std::string(size_t(TreeMaxKey(kTreeMsg)), 'x') + ">";
  Batch("alt.bin", Line(1, longid) + "\r\n" + Line(2, "<c@x>") + "\r\n", "b.xov");
  EXPECT_EQ(XmanAddAll("alt.bin"), 0);
  EXPECT_EQ(Range("alt.bin", 0, 99), "2\tSubject 2\tme@x\tdate\t<c@x>\t\t100\t10\r\n");
  // By now a.xov has been moved aside and b.xov has been filed, so another run finds nothing to
  // file and returns 1.
  EXPECT_EQ(XmanAddAll("alt.bin"), 1);
  std::string bad = Server("alt.bin/c.xov");
  WriteAll(bad, "Newsgroup: alt.bin\r\n");
  EXPECT_EQ(XmanAddNew(bad.c_str(), 0), 2);
  EXPECT_NE(Events().find("Defective Server-Line (1)"), std::string::npos);
}

// With flag_keep_headers set, the filed batch is kept under expired.xov instead of being deleted.
TEST_F(XoverTest, LargeBatchIndexMatchesOffsetsAndRangesReadBack) {
  constexpr int kLines = 50000;
  std::string body;
  for (int i = 0; i < kLines; ++i) body += Line(i, "<m" + std::to_string(i) + "@x>") + "\r\n";
  flag_keep_headers = 1;
  std::string p = Batch("alt.bin", body, "big.xov");
  ASSERT_EQ(XmanAddNew(p.c_str(), 0), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/expired.xov/alt.bin/big.xov"));

  std::string head = ReadAll(Server("alt.bin/x-head.dat"));
  std::vector<int32_t> idx = Index("alt.bin");
  ASSERT_EQ(idx.size(), size_t(kLines));
  std::vector<std::string> want;  // the overview form of each number, from 2 on
  size_t pos = 0;
  for (int i = 0; i < kLines; ++i) {
    // Each index entry must equal the byte offset where its line starts in x-head.dat. The wanted
    // overview text is that line with its kHeadPrefixLen-byte prefix removed.
    ASSERT_EQ(idx[size_t(i)], int32_t(pos)) << i;
    size_t nl = head.find('\n', pos);
    want.push_back(head.substr(pos + kHeadPrefixLen, nl + 1 - pos - kHeadPrefixLen));
    pos = nl + 1;
  }
  EXPECT_EQ(pos, head.size());
  // Numbering starts at 2, so number n maps to want[n - 2].
  auto join = [&](long a, long b) {
    std::string s;
    for (long n = a; n <= b; ++n) s += want[size_t(n - 2)];
    return s;
  };
  // first and last are the requested range; a and b are the numbers expected back after clamping
  // to the filed range 2..kLines+1. For example, {0, 1000000} returns every line, and {49000,
  // kLines + 9} stops at kLines + 1.
  struct Case {
    long first, last, a, b;
  } cases[] = {{2, 2, 2, 2},
               {100, 20000, 100, 20000},
               {0, 1000000, 2, kLines + 1},
               {kLines + 1, kLines + 1, kLines + 1, kLines + 1},
               {49000, kLines + 9, 49000, kLines + 1}};
  for (const auto& c : cases) EXPECT_EQ(Range("alt.bin", c.first, c.last), join(c.a, c.b)) << c.first;
  // An empty string comes back when first is greater than last, when the range lies wholly past
  // the last number, or when the group is unknown.
  EXPECT_EQ(Range("alt.bin", 10, 9), "");
  EXPECT_EQ(Range("alt.bin", kLines + 5, kLines + 9), "");
  EXPECT_EQ(Range("alt.nosuch", 1, 5), "");
}

// The three lines are filed as numbers 2, 3 and 4.
TEST_F(XoverTest, ExpiredAndDroppedLinesAreSkipped) {
  Batch("alt.bin", Line(1, "<1@x>") + "\r\n" + Line(2, "<2@x>") + "\r\n" + Line(3, "<3@x>") + "\r\n");
  ASSERT_EQ(XmanAddAll("alt.bin"), 0);
  std::string hp = Server("alt.bin/x-head.dat");
  std::string head = ReadAll(hp);
  std::vector<int32_t> idx = Index("alt.bin");
  // Overwriting the first byte of number 3's line, its "+" prefix, with "*" makes range reading
  // skip that line. A request for number 3 alone then returns nothing.
  head[size_t(idx[1])] = '*';
  WriteAll(hp, head);
  std::string r = Range("alt.bin", 2, 4);
  EXPECT_EQ(r, "2\tSubject 1\tme@x\tdate\t<1@x>\t\t100\t10\r\n4\tSubject 3\tme@x\tdate\t<3@x>\t\t100\t10\r\n");
  EXPECT_EQ(Range("alt.bin", 3, 3), "");
  // An index entry of -1 (line dropped) starts the range at the next line.
  idx[0] = -1;
  // The changed index is written back in host byte order, the same layout Index reads.
  WriteAll(Server("alt.bin/x-idx.dat"), std::string(reinterpret_cast<char*>(idx.data()), idx.size() * 4));
  EXPECT_EQ(Range("alt.bin", 2, 4), "4\tSubject 3\tme@x\tdate\t<3@x>\t\t100\t10\r\n");
}

// With flag_xpost set, an id already filed in alt.other is added to alt.bin only once, even though
// two alt.bin batches bring it. Its record keeps the group code of alt.other, where it was filed
// first.
TEST_F(XoverTest, CrossPostsAddedOnceWithTheCrossPostTree) {
  flag_xpost = 1;
  Batch("alt.other", Line(1, "<x@x>") + "\r\n");
  ASSERT_EQ(XmanAddAll("alt.other"), 0);
  Batch("alt.bin", Line(1, "<x@x>") + "\r\n");
  ASSERT_EQ(XmanAddAll("alt.bin"), 0);
  Batch("alt.bin", Line(1, "<x@x>") + "\r\n", "again.xov");
  ASSERT_EQ(XmanAddAll("alt.bin"), 0);
  int n = GetGroupNumber("alt.bin");
  EXPECT_EQ(grp[n].grp_headanz, 1);
  TreeRecord rec;
  ASSERT_GT(TreeFind(kTreeMsg, "<x@x>", rec), 0);
  // The record must start with the word 0x201.
  EXPECT_EQ(rec.Word(0), 0x201u);
  EXPECT_EQ(long(rec.Word(4)), grp[GetGroupNumber("alt.other")].grp_code);
  // Filed here before the tree existed: not added again as a cross-post.
  fs::remove(Server("alt.other/!xtree.dat"));
  Batch("alt.other", Line(1, "<x@x>") + "\r\n");
  ASSERT_EQ(XmanAddAll("alt.other"), 0);
  EXPECT_EQ(grp[GetGroupNumber("alt.other")].grp_headanz, 1);
}

// The article number 42 comes from the file name. Header names match in any case, and a tab inside
// the subject becomes "_". The References line after the blank line is body, so it is not taken.
// The size field is the file size, and the Newsgroups value is added as an extra field.
TEST_F(XoverTest, ArticleOverviewLine) {
  std::string art = Server("alt.bin/00000042.ntx");
  WriteAll(art,
           "subject: first\tline\r\nFrom: a@b\r\nMessage-Id: <id@x>\r\nNewsgroups: alt.moderated\r\n"
           "Lines: 7\r\n\r\nReferences: <not@header>\r\n");
  MsgXover x;
  ASSERT_EQ(ReadMsgXover(art.c_str(), x), 0);
  std::string size = std::to_string(fs::file_size(art));
  EXPECT_EQ(x.line, "42\tfirst_line\ta@b\t\t<id@x>\t\t" + size + "\t7\t\talt.moderated\t\r\n");
  EXPECT_EQ(x.msgid, "<id@x>");
  EXPECT_EQ(x.groups, "alt.moderated");
  EXPECT_EQ(x.non_approved, -1);
  // A header that ends without a line break gives "<no-lf>" as the subject, a missing Message-Id
  // gives "<-No Message-ID->", and the line count becomes 0.
  WriteAll(art, "From: a@b\r\nSubject: cut");
  ASSERT_EQ(ReadMsgXover(art.c_str(), x), 0);
  EXPECT_EQ(x.line, "42\t<no-lf>\ta@b\t\t<-No Message-ID->\t\t" + std::to_string(fs::file_size(art)) + "\t0\t\t\t\r\n");
  EXPECT_EQ(x.non_approved, 0);
  WriteAll(art, "");
  // An empty file returns 3 and a missing file returns 1.
  EXPECT_EQ(ReadMsgXover(art.c_str(), x), 3);
  EXPECT_EQ(ReadMsgXover(Server("nothing").c_str(), x), 1);
}

// What a process killed in the middle of a batch leaves: lines and index
// entries after the last counted line. The next filing cuts them off, so
// the index stays the byte offsets of the counted lines.
TEST_F(XoverTest, LinesAfterTheCountedOnesAreCutBeforeFiling) {
  const std::string head_path = Server("alt.bin/x-head.dat"), idx_path = Server("alt.bin/x-idx.dat");
  // One complete line for number 4 and a cut-off start of the next one. Both lie after anything
  // the group has counted.
  const std::string orphan = "+000000000\t4\tSubject 7\tme@x\tdate\t<o@x>\t\t100\t10\r\n+000000000\t5\tSub";
  // Two index entries' worth of bytes that belong to no counted line.
  const std::string orphan_idx("\x00\x01\x00\x00\x40\x01\x00\x00", 8);
  // Nothing counted yet: everything goes.
  fs::create_directories(Server("alt.bin"));
  WriteAll(head_path, orphan);
  WriteAll(idx_path, orphan_idx);
  // The group has counted nothing yet, so all the leftover header and index bytes are dropped
  // before the two new lines are filed as numbers 2 and 3.
  ASSERT_EQ(XmanAddNew(Batch("alt.bin", Line(1, "<a@x>") + "\r\n" + Line(2, "<b@x>") + "\r\n").c_str(), 0), 0);
  const std::string two =
      "+000000000\t2\tSubject 1\tme@x\tdate\t<a@x>\t\t100\t10\r\n"
      "+000000000\t3\tSubject 2\tme@x\tdate\t<b@x>\t\t100\t10\r\n";
  EXPECT_EQ(ReadAll(head_path), two);
  // The two lines are the same length, so the second one starts at half the file size.
  EXPECT_EQ(Index("alt.bin"), (std::vector<int32_t>{0, int32_t(two.size() / 2)}));
  // After counted lines: cut back to the end of the last counted one.
  { std::ofstream(head_path, std::ios::app | std::ios::binary) << orphan; }
  { std::ofstream(idx_path, std::ios::app | std::ios::binary) << orphan_idx; }
  // The leftovers after the two counted lines are cut off before number 4 is filed. Its offset is
  // then the old file size.
  ASSERT_EQ(XmanAddNew(Batch("alt.bin", Line(3, "<c@x>") + "\r\n").c_str(), 0), 0);
  EXPECT_EQ(ReadAll(head_path), two + "+000000000\t4\tSubject 3\tme@x\tdate\t<c@x>\t\t100\t10\r\n");
  EXPECT_EQ(Index("alt.bin"), (std::vector<int32_t>{0, int32_t(two.size() / 2), int32_t(two.size())}));
  EXPECT_EQ(Range("alt.bin", 3, 4),
            "3\tSubject 2\tme@x\tdate\t<b@x>\t\t100\t10\r\n4\tSubject 3\tme@x\tdate\t<c@x>\t\t100\t10\r\n");
  EXPECT_NE(Events().find("cut back to 2 lines"), std::string::npos);
}

// A filing process killed at some point of a large batch: filing the batch
// again leaves every line in the header file once (none lost, none twice)
// with the index at the byte offsets of the lines.
TEST_F(XoverTest, BatchKilledMidwayGoesInAgainWithNothingLost) {
  constexpr int kLines = 60000;
  std::string body;
  for (int i = 0; i < kLines; ++i) body += Line(i, "<k" + std::to_string(i) + "@x>") + "\r\n";
  std::string p = Batch("alt.bin", body, "big.xov");
  // Each round kills the filing child at a different delay. It may die early, midway, or after it
  // has finished and removed the batch.
  for (int delay_us : {2000, 30000, 60000, 120000}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(XmanAddNew(p.c_str(), 0) == 0 ? 0 : 1);
    usleep(useconds_t(delay_us));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child's counters are lost with it; the files and the tree are what it left.
    ASSERT_EQ(TreeStop(), 0);
    // Restarting the tree and rereading the group data from disk puts the parent in the state the
    // child left behind.
    ASSERT_EQ(TreeStart(1), 0);
    int n = GetGroupNumber("alt.bin");
    ASSERT_EQ(GroupDataRead(n), 0);
    if (fs::exists(p)) {
      ASSERT_EQ(XmanAddNew(p.c_str(), 0), 0);
    }
    ASSERT_FALSE(fs::exists(p));

    std::string head = ReadAll(Server("alt.bin/x-head.dat"));
    std::vector<int32_t> idx = Index("alt.bin");
    // There is one index entry per counted number between headmin and headmax.
    ASSERT_EQ(long(idx.size()), grp[n].grp_headmax - grp[n].grp_headmin + 1);
    std::vector<int> seen(kLines);
    size_t pos = 0;
    for (size_t i = 0; i < idx.size(); ++i) {
      ASSERT_EQ(idx[i], int32_t(pos)) << i;
      size_t nl = head.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      // The decimal after "\t<k" is the batch position i of that line. It is counted so that a
      // line that was lost or filed twice fails the check.
      size_t id = head.find("\t<k", pos);
      ++seen[size_t(std::atoi(head.c_str() + id + 3))];
      pos = nl + 1;
    }
    EXPECT_EQ(pos, head.size());
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[size_t(i)], 1) << i;
    // Filed again for the next round.
    p = Batch("alt.bin", body, "big.xov");
    // The header files, counters and message tree are reset so the next round starts from an empty
    // group.
    for (const char* f : {"x-head.dat", "x-idx.dat"}) fs::remove(Server(std::string("alt.bin/") + f));
    grp[n].grp_headmin = grp[n].grp_headmax = grp[n].grp_headanz = 0;
    ASSERT_EQ(GroupDataWrite(n), 0);
    ASSERT_EQ(TreeStop(), 0);
    fs::remove(plat::PathIn(plat::Dir::Data, "msg-tree.dat"));
    ASSERT_EQ(TreeStart(1), 0);
  }
}

// Counted header lines whose index entries were never committed (the tree
// as a killed filing left it, here an index started afresh) are entered
// before the next filing: a batch bringing one of them again files it once.
TEST_F(XoverTest, CountedHeadersMissingInTheIndexAreEnteredNotFiledAgain) {
  // Deleting the message tree after filing leaves counted header lines that have no tree entries.
  ASSERT_EQ(XmanAddNew(Batch("alt.bin", Line(1, "<a@x>") + "\r\n" + Line(2, "<b@x>") + "\r\n").c_str(), 0), 0);
  ASSERT_EQ(TreeStop(), 0);
  fs::remove(plat::PathIn(plat::Dir::Data, "msg-tree.dat"));
  ASSERT_EQ(TreeStart(1), 0);
  // The second batch brings <b@x> again along with the new <c@x>. Before filing, the counted lines
  // are entered into the fresh tree, so <b@x> is refused as a duplicate and <c@x> becomes number
  // 4.
  ASSERT_EQ(XmanAddNew(Batch("alt.bin", Line(2, "<b@x>") + "\r\n" + Line(3, "<c@x>") + "\r\n").c_str(), 0), 0);
  const std::string head = ReadAll(Server("alt.bin/x-head.dat"));
  EXPECT_EQ(head,
            "+000000000\t2\tSubject 1\tme@x\tdate\t<a@x>\t\t100\t10\r\n"
            "+000000000\t3\tSubject 2\tme@x\tdate\t<b@x>\t\t100\t10\r\n"
            "+000000000\t4\tSubject 3\tme@x\tdate\t<c@x>\t\t100\t10\r\n");
  ArticleRecord rec;
  ASSERT_EQ(ArticleFind("<a@x>", rec), 1);
  // The rebuilt entry for <a@x> gets its number and group back from the header file.
  EXPECT_EQ(rec.number, 2);
  EXPECT_EQ(rec.group, grp[GetGroupNumber("alt.bin")].grp_code);
  EXPECT_NE(Events().find("2 counted headers of (alt.bin) were missing in the index"), std::string::npos);
}

// A batch's held index writes end with the batch: what is written to the
// index afterwards (an article being stored) is in the file at once.
TEST_F(XoverTest, IndexWritesAfterABatchGoStraightToTheFile) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += Line(i, "<h" + std::to_string(i) + "@x>") + "\r\n";
  // The 3000-line batch holds its index writes until it ends.
  ASSERT_EQ(XmanAddNew(Batch("alt.bin", body).c_str(), 0), 0);
  // This add comes after the batch, so it has to be in the tree file right away.
  ASSERT_EQ(TreeAdd(kTreeMsg, "<after@x>", 7), 0);
  bool found = false;
  size_t keys = 0;
  TreeCheckReport rep;
  ASSERT_TRUE(
      TreeCheckFile(plat::PathIn(plat::Dir::Data, "msg-tree.dat"), rep, [&](std::string_view key, const uint8_t*) {
        found |= key == "<after@x>";
        ++keys;
      }));
  EXPECT_TRUE(found);
  // The 3000 filed ids plus the one added afterwards make 3001 keys.
  EXPECT_EQ(keys, 3001u);
}

TEST_F(XoverTest, MovedHeaderRecordIsWrittenLikeAStoredArticlesRecord) {
  // Both ids start alike: filed in alt.bin by one batch.
  std::string p = Batch("alt.bin", Line(1, "<moved@x>") + "\r\n" + Line(2, "<written@x>") + "\r\n");
  ASSERT_EQ(XmanAddNew(p.c_str(), 0), 0);
  int other = GetGroupNumber("alt.other");
  // Moves the header of <moved@x> into alt.other. Its new number is the group's headmax after the
  // move.
  ASSERT_EQ(XmanAddNew("moved", 2 | 4, Line(1, "<moved@x>"), "move", "alt.other"), 0);
  long number = grp[other].grp_headmax;

  ArticleRecord want;
  want.status = kStHeader;
  want.group = int32_t(grp[other].grp_code);
  want.number = int32_t(number);
  // Writes <written@x> as a stored article's record would be written, with the moved record's
  // status, group and number.
  ASSERT_EQ(ArticleWrite("<written@x>", want), 0);

  TreeRecord moved, written;
  ASSERT_EQ(TreeFind(kTreeMsg, "<moved@x>", moved), 1);
  ASSERT_EQ(TreeFind(kTreeMsg, "<written@x>", written), 1);
  // The moved record's first four words must equal those written by ArticleWrite.
  for (int pos : {0, 4, 8, 12}) EXPECT_EQ(moved.Word(pos), written.Word(pos)) << "word at " << pos;
  EXPECT_EQ(moved.Word(0), kStHeader);
  EXPECT_EQ(long(moved.Word(4)), grp[other].grp_code);
  EXPECT_EQ(long(moved.Word(8)), number);
  EXPECT_EQ(Range("alt.other", number, number).substr(0, std::to_string(number).size() + 1),
            std::to_string(number) + "\t");
}

// Numbers too large for a long are held at LONG_MAX, or at -LONG_MAX when negative.
TEST(OverviewLine, ProviderFieldsAreHeldWithinBounds) {
  XoverFields x;
  const std::string huge = "99999999999999999999";
  ASSERT_EQ(ScanXoverLine(huge + "\ts\tf\td\t<a@b>\t\t" + huge + "\t-" + huge, x), 0);
  EXPECT_EQ(x.sx_number, LONG_MAX);
  EXPECT_EQ(x.sx_size, LONG_MAX);
  EXPECT_EQ(x.sx_lines, -LONG_MAX);
  // A CR or NUL inside a field becomes a space, spaces around the id are trimmed, and a CR in the
  // references is kept as a trailing space.
  const char breaks[] = "1\ts\rt\tf\0g\td\t <a@b> \tr\r\t1\t2";
  ASSERT_EQ(ScanXoverLine(std::string(breaks, sizeof breaks - 1), x), 0);
  EXPECT_EQ(x.sx_subject, "s t");
  EXPECT_EQ(x.sx_from, "f g");
  EXPECT_EQ(x.sx_msgid, "<a@b>");
  EXPECT_EQ(x.sx_references, "r ");
  // An id is refused with 1 when it holds a CR, a space, no "@", no angle brackets, an escape byte
  // or a non-ASCII byte.
  for (const char* id : {"<a\rb@c>", "<a b@c>", "<ab>", "a@b", "<a@b\x1b>", "<\xe9@b>"})
    EXPECT_EQ(ScanXoverLine(std::string("1\ts\tf\td\t") + id + "\t\t1\t2", x), 1) << id;
}
