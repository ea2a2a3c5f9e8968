// The header list on real files: the date parser and the part marker as
// tables, status prefixes written back in place, sorting and threading of
// large, deep and looping lists, entries of articles stored while listed.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "reader/reader.h"
#include "reader/xlist.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"
#include "tests/store/articles_test_util.h"
#include "tests/support/start_folder.h"

namespace {

// The expected output is GMT, written as DD.MM.YYYY HH:MM:SS.
struct DateCase {
  const char* text;
  const char* out;
};

// The zone offset is taken off the time, so 00:30 +0100 on 1 Jan 2001 becomes 23:30 on 31 Dec
// 2000. Two-digit years 99 and 05 become 1999 and 2005, and 1920 becomes 2020. Day 0 and day 32
// roll into the next month back or forward, with 2004 a leap year and 2100 not. EST adds 5 hours,
// MET takes off 1, and an unknown zone counts as GMT.
TEST(ConvertDate, Table) {
  const DateCase cases[] = {
      {"Mon, 1 Jan 2001 00:30:00 +0100", "31.12.2000 23:30:00"}, {"29 Feb 2004 10:00:00 GMT", "29.02.2004 10:00:00"},
      {"30 Apr 2004 23:30:00 -0100", "01.05.2004 00:30:00"},     {"Fri, 1 Jan 99 12:00:00 GMT", "01.01.1999 12:00:00"},
      {"1 Jan 05 12:00:00 GMT", "01.01.2005 12:00:00"},          {"1 Jan 1920 12:00:00 GMT", "01.01.2020 12:00:00"},
      {"Tue, 2 Mar 2010 04:00:00 +0530", "01.03.2010 22:30:00"}, {"0 Mar 2004 10:00:00 GMT", "29.02.2004 10:00:00"},
      {"0 Jan 2004 10:00:00 GMT", "31.12.2003 10:00:00"},        {"32 Jan 2004 10:00:00 GMT", "01.02.2004 10:00:00"},
      {"32 Dec 2004 10:00:00 GMT", "01.01.2005 10:00:00"},       {"31 Dec 2100 23:59:59 GMT", "31.12.2100 23:59:59"},
      {"29 Feb 2100 10:00:00 GMT", "01.03.2100 10:00:00"},       {"1 Jan 2001 10:00:00 EST", "01.01.2001 15:00:00"},
      {"1 Jan 2001 10:00:00 MET", "01.01.2001 09:00:00"},        {"1 Jan 2001 10:00:00 XYZ", "01.01.2001 10:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertDate(c.text, 0), c.out) << c.text;
}

// Text that cannot be parsed is returned as given. ParseDate sets parsed to false and leaves all
// six fields at zero.
TEST(ConvertDate, UnparsableKeepsTextAndResetsFields) {
  for (const char* bad : {"garbage", "", "Mon, 1 Jan", "17"}) {
    EXPECT_EQ(ConvertDate(bad, 0), bad);
    const DateFields d = ParseDate(bad, 0);
    EXPECT_FALSE(d.parsed);
    EXPECT_EQ(d.day + d.mon + d.year + d.hour + d.min + d.sec, 0) << bad;
  }
}

// Sortable is 64-bit, so a 2100 date goes past INT32_MAX and still sorts after 2099.
TEST(ConvertDate, YearsPast2038SortAfterEarlierOnes) {
  int64_t a = ParseDate("31 Dec 2099 23:59:59 GMT", 0).Sortable();
  int64_t b = ParseDate("1 Jan 2100 00:00:00 GMT", 0).Sortable();
  EXPECT_GT(b, a);
  EXPECT_GT(b, int64_t(INT32_MAX));
}

// A marker is taken only when 1 <= part <= total and total is above 1, so (1/1), (0/5) and (6/5)
// all give 0. A total of 10001 is refused, and so is a marker at the very start of the subject.
// Parentheses win over brackets wherever each appears. Between two parenthesized markers, the last
// one wins (3/9). Brackets count only when there are no parentheses. Slashes outside a marker are
// ignored.
TEST(FindMultipartPos, Table) {
  const struct {
    const char* subject;
    int part, total;
  } cases[] = {
      {"file.rar (1/1)", 0, 0},      {"file.rar (0/5)", 0, 0},
      {"file.rar (6/5)", 0, 0},      {"file.rar [ALL/5]", 0, 0},
      {"a (3/5) b [2/5]", 3, 5},     {"a [2/5] file.rar", 2, 5},
      {"x (12/300) y.rar", 12, 300}, {"re: a/b (2/3)", 2, 3},
      {"x (1/10001)", 0, 0},         {"(3/5)", 0, 0},
      {"no marker here", 0, 0},      {"path a/b/c", 0, 0},
      {"x (2/5) (3/9)", 3, 9},       {"x (2/5) [3/9]", 2, 5},
  };
  for (const auto& c : cases) {
    const MultipartMarker m = FindMultipartPos(c.subject);
    EXPECT_EQ(m.section, c.part) << c.subject;
    EXPECT_EQ(m.total, c.total) << c.subject;
  }
}

TEST(Prefix, FlagsRoundTrip) {
  // A prefix is "+" and nine digits. "*" in place of the "+" stands for kXlIgnored alone.
  EXPECT_EQ(PrefixOf(0), "+000000000");
  EXPECT_EQ(PrefixOf(kXlRead | kXlKept | kXlOrdered), "+011200000");
  uint32_t all = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x8000 | 0x20000;
  // All twelve of these bits survive the trip through PrefixOf and back.
  EXPECT_EQ(FlagsOfPrefix(PrefixOf(all)), all);
  EXPECT_EQ(FlagsOfPrefix("*000000000"), uint32_t(kXlIgnored));
}

// Builds one tab-separated list line: prefix, number, subject, poster, date, id, references and
// two counts, ending in CRLF.
std::string Line(long n, const std::string& subject, const std::string& id, const std::string& refs,
                 const std::string& date = "1 Jan 2020 10:00:00 GMT", const std::string& prefix = "+000000000") {
  return prefix + "\t" + std::to_string(n) + "\t" + subject + "\tposter@example.invalid\t" + date + "\t" + id + "\t" +
         refs + "\t1000\t10\r\n";
}

class ListTest : public ::testing::Test {
 protected:
  testsupport::StartFolder dir{std::initializer_list<plat::Dir>{plat::Dir::Data}};
  std::string path = plat::PathIn(plat::Dir::Data, "watch.txt");
  // Every load writes the file, sets the same options on the shared xlist, lists it as the watch
  // list and then sorts it with the given mode, so settings from an earlier test do not carry
  // over.
  void Load(const std::string& text, int sort = 1) {
    ASSERT_TRUE(plat::WriteFileAtomic(path, text));
    xlist.xov_localflag = -1;
    xlist.xov_sortmode = 1;
    xlist.threading_off = 0;
    xlist.xover_reverse = 0;
    ASSERT_EQ(XoverShow("watchlist", kSrcWatch), 0);
    FastSort(sort);
  }
  // Maps a 1-based list position to the entry number shown there.
  long Entry(long pos) { return xlist.xl_index[pos]; }
};

// Only <r@x> among the three references is listed, and that is enough to make the reply its child
// at level 1. xl_sort[2] holds the parent's list position, which is 1.
TEST_F(ListTest, ReplyWithOnlyItsFirstReferenceListedHangsBelowIt) {
  Load(Line(1, "root", "<r@x>", "") + Line(2, "Re: root", "<c@x>", "<r@x> <gone1@x> <gone2@x>"));
  ASSERT_EQ(xlist.xlanz, 2);
  EXPECT_EQ(Entry(1), 1);
  EXPECT_EQ(Entry(2), 2);
  EXPECT_EQ(xlist.xl_reflevel[2], 1);
  EXPECT_EQ(xlist.xl_sort[2], 1);
}

// The second <d@x> line is dropped, counted as a duplicate and reported in the load warning.
TEST_F(ListTest, DuplicateIdIsListedOnce) {
  Load(Line(1, "a", "<d@x>", "") + Line(2, "b", "<d@x>", "") + Line(3, "c", "<e@x>", ""));
  EXPECT_EQ(xlist.xlanz, 2);
  EXPECT_EQ(xlist.xov_duplicates, 1);
  EXPECT_NE(xlist.xov_loadwarn.find("Detected 1 duplicates."), std::string::npos);
}

// Mode 2 sorts by subject with "Re: " ignored, so entries 1 and 2 both sort as "abc". Ties go by
// date, so entry 1 (2 Jan) comes before entry 2 (3 Jan). "ab" sorts first and "abd" last.
TEST_F(ListTest, SubjectSortIgnoresReplyPrefixAndOrdersByDate) {
  Load(Line(1, "Re: abc", "<1@x>", "", "2 Jan 2020 10:00:00 GMT") +
           Line(2, "abc", "<2@x>", "", "3 Jan 2020 10:00:00 GMT") +
           Line(3, "abd", "<3@x>", "", "1 Jan 2020 10:00:00 GMT") +
           Line(4, "ab", "<4@x>", "", "9 Jan 2020 10:00:00 GMT"),
       2);
  EXPECT_EQ(Entry(1), 4);
  EXPECT_EQ(Entry(2), 1);
  EXPECT_EQ(Entry(3), 2);
  EXPECT_EQ(Entry(4), 3);
}

TEST_F(ListTest, DeepChainThreadsInOrderWithoutRecursion) {
  // Written newest first, so threading must turn the whole file around.
  const long n = 100000;
  std::string text;
  for (long i = n; i >= 1; --i)
    text += Line(i, "deep", "<m" + std::to_string(i) + "@x>", i > 1 ? "<m" + std::to_string(i - 1) + "@x>" : "");
  Load(text, 0);
  ASSERT_EQ(xlist.xlanz, n);
  // The root m1 was written last, so it is entry n and appears at position 1. Position pos holds
  // entry n-pos+1.
  for (long pos = 1; pos <= n; ++pos) ASSERT_EQ(Entry(pos), n - pos + 1) << pos;
  // Entry(n) is entry 1 (m_n). Its parent m_{n-1} is entry 2, which is shown at position n-1.
  EXPECT_EQ(xlist.xl_sort[Entry(n)], n - 1);
}

TEST_F(ListTest, ReferenceLoopAndSelfReferenceKeepEveryEntry) {
  // a→b→c→a forms a loop, and <s@x> names itself. The threading must still place every entry
  // exactly once.
  Load(Line(1, "a", "<a@x>", "<b@x>") + Line(2, "b", "<b@x>", "<c@x>") + Line(3, "c", "<c@x>", "<a@x>") +
       Line(4, "self", "<s@x>", "<s@x>") + Line(5, "child", "<k@x>", "<s@x>"));
  ASSERT_EQ(xlist.xlanz, 5);
  std::vector<int> seen(6, 0);
  for (long pos = 1; pos <= 5; ++pos) ++seen[Entry(pos)];
  for (int e = 1; e <= 5; ++e) EXPECT_EQ(seen[e], 1) << e;
  EXPECT_EQ(xlist.xl_sort[4], 0);  // no parent of itself
  // Entry 5 hangs below entry 4, and xl_back gives entry 4's list position.
  EXPECT_EQ(xlist.xl_sort[5], xlist.xl_back[4]);
}

// The file holds 5 lines more than kMaxXlines, and only kMaxXlines are kept. References point to
// p(i/3+1) when i%3 is nonzero. For example, i=4 and i=5 both point to p2, while i=1 points to p1,
// itself. Subjects repeat every 977 lines and dates spread over 28 days.
TEST_F(ListTest, FullListLoadsSortsAndThreadsAndStopsAtTheLimit) {
  std::string text;
  // About 110 bytes a line, so the text is built without growing the string again and again.
  text.reserve(size_t(kMaxXlines + 5) * 110);
  for (long i = 1; i <= kMaxXlines + 5; ++i)
    text += Line(i, "post " + std::to_string(i % 977), "<p" + std::to_string(i) + "@x>",
                 i % 3 ? "<p" + std::to_string(i / 3 + 1) + "@x>" : "",
                 std::to_string(1 + i % 28) + " Feb 2021 10:00:00 GMT");
  Load(text, 1);
  EXPECT_EQ(xlist.xlanz, kMaxXlines);
  EXPECT_NE(xlist.xov_loadwarn.find("Maximum lines reached (150000) - Time to expire"), std::string::npos);
  // Each entry must show up exactly once across all positions, so the threading neither loses nor
  // repeats any.
  std::vector<char> seen(size_t(xlist.xlanz) + 1, 0);
  for (long pos = 1; pos <= xlist.xlanz; ++pos) ++seen[size_t(Entry(pos))];
  for (long e = 1; e <= xlist.xlanz; ++e) ASSERT_EQ(seen[size_t(e)], 1);
  // Mode 7 is the last sort, and the status line reports it.
  FastSort(3);
  FastSort(7);
  EXPECT_EQ(xlist.xov_status, "Sorted by: Filenames (from Subject)");
}

TEST_F(ListTest, MarkWritesOnlyItsOwnPrefixEvenAfterTheFileChanged) {
  Load(Line(1, "a", "<a@x>", "") + Line(2, "b", "<b@x>", "") + Line(3, "c", "<c@x>", ""), 0);
  xlist.xlact = 2;
  ASSERT_EQ(XoverMarkRead(2), 0);
  std::string text = testsupport::ReadAll(path);
  EXPECT_EQ(text, Line(1, "a", "<a@x>", "") + Line(2, "b", "<b@x>", "", "1 Jan 2020 10:00:00 GMT", "+001000000") +
                      Line(3, "c", "<c@x>", ""));
  // Rewritten behind the list's back (as expire does): the lines moved.
  std::string moved = Line(9, "new first", "<z@x>", "") + Line(3, "c", "<c@x>", "") + Line(1, "a", "<a@x>", "");
  ASSERT_TRUE(plat::WriteFileAtomic(path, moved));
  // Entry 3 ("c", <c@x>) is now on the second line. The keep mark is written there and not on the
  // third line.
  ASSERT_EQ(XoverMarkKeep(3, true), 0);
  EXPECT_EQ(testsupport::ReadAll(path), Line(9, "new first", "<z@x>", "") +
                                            Line(3, "c", "<c@x>", "", "1 Jan 2020 10:00:00 GMT", "+000200000") +
                                            Line(1, "a", "<a@x>", ""));
  // A line that is gone is written nowhere.
  EXPECT_NE(XoverMarkRead(2), 0);
  EXPECT_EQ(testsupport::ReadAll(path), Line(9, "new first", "<z@x>", "") +
                                            Line(3, "c", "<c@x>", "", "1 Jan 2020 10:00:00 GMT", "+000200000") +
                                            Line(1, "a", "<a@x>", ""));
}

}  // namespace

namespace {

// known.rar is entered in the group's file tree. Then three headers are listed and analysed: two
// subjects name known.rar and one names other.rar.
TEST(FileNames, SubjectNamingAKnownFileGetsFlag4) {
  testsupport::StartFolder dir{{plat::Dir::Data, plat::Dir::Server}};
  TreeInit();
  ASSERT_EQ(TreeStart(1), 0);
  GroupEntryInit(1, "alt.test.files");
  group_anz = 1;
  ASSERT_TRUE(plat::MakeDirs(GroupDir("alt.test.files")));
  std::string tree = FileTreePath(0, GroupDir("alt.test.files"), "", "alt.test.files", 1);
  ASSERT_EQ(TreeOpenOrNew(kTreeFiles, tree, 4), 0);
  ASSERT_EQ(TreeAdd(kTreeFiles, "known.rar", 1), 0);
  // The tree is closed here, and the listing opens it again by itself.
  TreeClose(kTreeFiles);
  ASSERT_TRUE(plat::WriteFileAtomic(GroupFile("alt.test.files", "x-head.dat"),
                                    Line(1, "post \"known.rar\" yEnc (1/2)", "<k@x>", "") +
                                        Line(2, "post \"other.rar\" yEnc (1/2)", "<o@x>", "") +
                                        Line(3, "Re: post \"known.rar\"", "<r@x>", "")));
  xlist.xov_localflag = -1;
  ASSERT_EQ(XoverShow("alt.test.files", kSrcGroup), 0);
  ASSERT_EQ(xlist.xlanz, 3);
  for (long e = 1; e <= 3; ++e) XoverAnalysis(e);
  // Of the two subjects naming known.rar, only entry 1, the yEnc (1/2) post, is flagged. The reply
  // is not.
  EXPECT_TRUE(xlist.xl_flags[1] & kXlFileKnown);
  // xl_file and xl_flen give the offset and length of the file name within the subject.
  EXPECT_EQ(XlSubject(1).substr(xlist.xl_file[1], xlist.xl_flen[1]), "known.rar");
  EXPECT_FALSE(xlist.xl_flags[2] & kXlFileKnown);
  EXPECT_FALSE(xlist.xl_flags[3] & kXlFileKnown);
  EXPECT_TRUE(xlist.xl_flags[1] & kXlFirstPart);
  // The load counted the group's headers.
  EXPECT_EQ(grp[1].grp_new, 3);
  xlist.xov_localflag = -1;
  XoverShow("alt.test.files", kSrcGroupAll);  // a new load opens the tree again
  // Every tree slot still open is closed, and the group table and count are cleared, so later
  // tests start with no groups.
  for (int s = 0; s < kTreeSlots; ++s)
    if (TreeIsOpen(s)) TreeClose(s);
  GroupTablesClear(1);
  group_anz = 0;
}

}  // namespace

namespace {

// An article stored while its group is listed: the entry points at where it
// went, a data base record or the group's article file, whatever was stored
// before it.
class StoredEntryTest : public groupstest::ArticleStoreTest {
 protected:
  void SetUp() override {
    ArticleStoreTest::SetUp();
    // Sets ReaderNewArticle as the new-article hook, so storing an article updates the entry
    // already listed.
    SetArticleHooks(ReaderNewArticle, nullptr);
  }
  void TearDown() override {
    SetArticleHooks(nullptr, nullptr);
    ArticleStoreTest::TearDown();
  }
  // Files the header of `id` in `group`, as an overview fetch does.
  void Header(const std::string& group, const std::string& id) {
    // An overview line with number 1, this id as its own id and no references.
    std::string line = "1\tsubject " + id + "\tposter@example.invalid\t1 Jan 2020 10:00:00 GMT\t" + id + "\t\t100\t1";
    ASSERT_EQ(XmanAddNew("test", 2, line, "test", group), 0);
  }
  // Lists `group` with the one header of `id` (entry 1), then stores `id`.
  void ListAndStore(const std::string& group, const std::string& id) {
    Header(group, id);
    xlist.xov_localflag = -1;
    EXPECT_EQ(XoverShow(group, kSrcGroup), 0);
    EXPECT_EQ(xlist.xlanz, 1);
    EXPECT_EQ(Store(group, id, groupstest::Article(id, group, "body\r\n")), 0);
  }
};

TEST_F(StoredEntryTest, EntryPointsAtTheRecordOrTheFileJustStored) {
  // Each listing holds just one header, so the stored article is always entry 1.
  constexpr long e = 1;
  ListAndStore("alt.base", "<b@x>");
  EXPECT_EQ(xlist.xl_flags[e] & (kXlLocal | kXlInBase), kXlLocal | kXlInBase);
  // The entry's number is the data base record just inserted, and xl_data stays 0.
  EXPECT_EQ(xlist.xl_nr[e], data_insert);
  EXPECT_EQ(xlist.xl_data[e], 0);
  // Stored after a data base article: an article file, not that record.
  ListAndStore("alt.files", "<f@x>");
  EXPECT_EQ(xlist.xl_flags[e] & (kXlLocal | kXlInBase), kXlLocal);
  // The number is the group's highest article number after the store.
  EXPECT_EQ(xlist.xl_nr[e], grp[GetGroupNumber("alt.files")].grp_max);
}

}  // namespace
