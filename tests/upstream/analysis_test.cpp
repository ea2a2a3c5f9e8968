// Overview analysis: filter rules, the download decision, article dates, and
// the filing of overview files into a group with the message-id index
// (cross-posts, groups numbered above 1000, store errors).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "core/clock.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/groups.h"
#include "store/tree.h"
#include "tests/support/start_folder.h"
#include "upstream/headers/analysis.h"

using testsupport::ReadAll;
using testsupport::WriteAll;
namespace fs = std::filesystem;

namespace {

// Capture appends every logged text to events, so a test can search for a message with find after
// the run.
std::string events;
void Capture(const char* text, int) { events += text; }

// Adds 300 seconds on top of the whole days, so days 0 is five minutes old rather than the present
// moment. Days 8 is just over eight days old, which is past flag_too_old of 7.
std::string DateAgo(long days) { return NetDateOf(std::time(nullptr) - days * 86400 - 300); }

// One overview line with tab-separated fields: number, subject, sender, date, message-id, empty
// references, 100 bytes, 10 lines, ending in CR LF.
std::string Over(long n, const std::string& id, const std::string& subject = "s", long days = 0) {
  return std::to_string(n) + "\t" + subject + "\tme@x.invalid\t" + DateAgo(days) + "\t" + id + "\t\t100\t10\r\n";
}

class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    SetLogSink(Capture);
    // Clearing runs over the old group_anz before it is set to 0. Resetting the count first would
    // leave the previous test's tables filled.
    for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
    group_anz = 0;
    flag_xpost = 0;
    flag_keep_headers = 0;
    flag_old_headers = 60;
    // The old-header test relies on these two limits: 60 days for discarding headers and 7 days
    // for not ordering them.
    flag_too_old = 7;
    global_filters = 1;
    onlygood = replyflag = max_lines = check_filenames = 0;
    stop_sucking = 0;
    TreeInit();
    ASSERT_EQ(TreeStart(1), 0);
  }
  // Closes every tree slot that is still open and removes the log sink, so later tests do not
  // write into events.
  void TearDown() override {
    FilterFree();
    for (int s = 0; s < kTreeSlots; ++s)
      if (TreeIsOpen(s)) TreeClose(s);
    tree1_flag = tree5_flag = 0;
    for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
    group_anz = 0;
    SetLogSink(nullptr);
  }
  // Writes an overview file with the Server and Newsgroup lines ahead of the given lines. The
  // Server value also names the job file that OldHeadersDroppedAndJobLinesWritten reads.
  std::string Drop(const std::string& group, const std::string& lines, const std::string& name = "h-x000001.xov") {
    std::string p = GroupFile(group, name);
    WriteAll(p, "Server: news.example\r\nNewsgroup: " + group + "\r\n" + lines);
    return p;
  }
  // Analyses every waiting file of the group.
  void Analyse(int n) {
    QueueGroupOverview(n);
    // Calls AnalyseXover while it returns 0, at most ten times, so a run that never reports
    // completion cannot hang the test.
    for (int i = 0; i < 10 && AnalyseXover() == 0; ++i) {
    }
  }
  ArticleRecord Record(const std::string& id) {
    ArticleRecord r;
    EXPECT_EQ(ArticleFind(id, r), 1) << id;
    return r;
  }
  // As a member, the folder is built before SetUp and removed after TearDown. This means the Data,
  // Server and Temp folders exist when TreeStart runs.
  testsupport::StartFolder folder_{{plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp}, "orvalt-analysis-"};
};

TEST(FilterRules, LinesAreReadOrRefused) {
  testsupport::StartFolder folder({plat::Dir::Data});
  events.clear();
  SetLogSink(Capture);
  std::string path = plat::PathIn(plat::Dir::Data, "f.txt");
  // The file yields five rules: "sx spam", "S+ Big", "*-", "*+" and "l- 500". The comment, the
  // blank line and the line starting with a space are skipped without a message. "*-" and "*+" are
  // accepted without text, while "s+" is refused as too short. Each bad character is reported with
  // its position.
  WriteAll(path,
           "; comment\r\n\r\n rule behind a blank\r\nsx spam\r\nS+ Big\r\n*-\r\n*+\r\nl- 500\r\n"
           "Q+ field\r\ns? action\r\nsxno space\r\ns+\r\n");
  std::vector<FilterRule> rules;
  ASSERT_EQ(FilterReadOne(path, rules), 0);
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].field, 's');
  EXPECT_EQ(rules[0].action, 'x');
  EXPECT_EQ(rules[0].text, "spam");
  EXPECT_EQ(rules[2].field, '*');
  EXPECT_EQ(rules[2].action, '-');
  EXPECT_EQ(rules[4].number, 500);
  for (const char* text : {"Filter: 1. char (Q) illegal (Q+ field)", "Filter: 2. char (?) illegal (s? action)",
                           "Filter: 3. char (n) illegal (sxno space)", "Filter: Illegal line too short (s+)"})
    EXPECT_NE(events.find(text), std::string::npos) << text;
  // A missing rule file returns 1 rather than 0.
  EXPECT_EQ(FilterReadOne(plat::PathIn(plat::Dir::Data, "missing.txt"), rules), 1);
  SetLogSink(nullptr);
}

TEST(ArticleDate, ZonesAndForms) {
  const long base = 1704103200;  // 01 Jan 2024 10:00:00 UTC
  EXPECT_EQ(ArticleDateSeconds("Mon, 01 Jan 2024 10:00:00 +0000"), base);
  // 12:30 at +0230 is 10:00 UTC. The next line shows a two-digit year, a lower-case month and EST
  // (05:00 + 5 hours), and the one after shows a time without seconds.
  EXPECT_EQ(ArticleDateSeconds("01 Jan 2024 12:30:00 +0230"), base);
  EXPECT_EQ(ArticleDateSeconds("1 jan 24 05:00:00 EST"), base);
  EXPECT_EQ(ArticleDateSeconds("01 Jan 2024 10:00 GMT"), base);
  EXPECT_EQ(ArticleDateSeconds("no date at all"), -1);
  // A month name that is not known makes the whole date fail with -1.
  EXPECT_EQ(ArticleDateSeconds("31 Foo 2024"), -1);
}

// One case of the download decision: the settings, the rules and the line.
struct Case {
  const char* name;
  int mode;  // the group's download mode
  long global, onlygood, replyflag, max_lines;
  const char* rules;
  const char* subject;
  const char* from;
  const char* refs;
  long lines, days;
  int expect;
};

TEST_F(AnalysisTest, DownloadDecisionTable) {
  // The good-senders list for the onlygood cases; "the good@x sender" counts as good and "other@y"
  // does not.
  WriteAll(plat::PathIn(plat::Dir::Data, "!good.txt"), " good@x\r\n\r\nx\r\n");
  // 1 + 28 + 10 + 1 = 40 characters. With replyflag 20, a "Re:" line with these references and 15
  // lines is ordered, while 21 lines or the short "<r@x>" references are not.
  const std::string refs40 = "<" + std::string(28, 'r') + "@x.invalid>";
  // Some cases need a closer reading. "u" matches "B.i-g_F i l e" against "bigfile" by letters
  // alone. "l-" applies at exactly 100 lines. max_lines 50 beats a matching "S+" at 51 lines.
  // Eight days old blocks ordering, yet "x" still drops. In mode 1, "+" gives 0 but "x" still
  // gives -1. In mode 2, everything is ordered unless "-" applies, and global 0 ignores the
  // group's "x".
  const Case cases[] = {
      {"no rules orders", 0, 1, 0, 0, 0, "", "s", "a@x", "", 10, 0, 1},
      {"x drops", 0, 1, 0, 0, 0, "sx spam\r\n", "Big SPAM", "a@x", "", 10, 0, -1},
      {"minus stores", 0, 1, 0, 0, 0, "s- spam\r\n", "Big SPAM", "a@x", "", 10, 0, 0},
      {"first rule decides", 0, 1, 0, 0, 0, "S+ Big\r\nsx big\r\n", "Big", "a@x", "", 10, 0, 1},
      {"u letters only", 0, 1, 0, 0, 0, "u- bigfile\r\n", "B.i-g_F i l e", "a@x", "", 10, 0, 0},
      {"A from", 0, 1, 0, 0, 0, "A- Bad\r\n", "s", "Bad <b@x>", "", 10, 0, 0},
      {"l line count", 0, 1, 0, 0, 0, "l- 100\r\n", "s", "a@x", "", 100, 0, 0},
      {"l below", 0, 1, 1, 0, 0, "l+ 100\r\n", "s", "a@x", "", 99, 0, 0},
      {"onlygood good", 0, 1, 1, 0, 0, "", "s", "the good@x sender", "", 10, 0, 1},
      {"onlygood other", 0, 1, 1, 0, 0, "", "s", "other@y", "", 10, 0, 0},
      {"reply beats onlygood", 0, 1, 1, 20, 0, "", "Re: s", "other@y", refs40.c_str(), 15, 0, 1},
      {"long reply", 0, 1, 1, 20, 0, "", "Re: s", "other@y", refs40.c_str(), 21, 0, 0},
      {"short references", 0, 1, 1, 20, 0, "", "Re: s", "other@y", "<r@x>", 15, 0, 0},
      {"max_lines", 0, 1, 0, 0, 50, "S+ s\r\n", "s", "a@x", "", 51, 0, 0},
      {"too old", 0, 1, 0, 0, 0, "", "s", "a@x", "", 10, 8, 0},
      {"too old still dropped", 0, 1, 0, 0, 0, "*x all\r\n", "s", "a@x", "", 10, 8, -1},
      {"mode never", 1, 1, 0, 0, 0, "S+ s\r\n", "s", "a@x", "", 10, 0, 0},
      {"mode never x", 1, 1, 0, 0, 0, "Sx s\r\n", "s", "a@x", "", 10, 0, -1},
      {"mode all", 2, 1, 0, 0, 0, "", "s", "a@x", "", 10, 0, 1},
      {"mode all minus", 2, 1, 0, 0, 0, "S- s\r\n", "s", "a@x", "", 10, 0, 0},
      {"mode all, no global filters", 2, 0, 0, 0, 0, "Sx s\r\n", "s", "a@x", "", 10, 0, 1},
  };
  ASSERT_EQ(AddNewGroup("alt.bin", 0, 0, 1), 0);
  int n = GetGroupNumber("alt.bin");
  for (const Case& c : cases) {
    grp[n].grp_downmode = c.mode;
    global_filters = c.global;
    onlygood = c.onlygood;
    replyflag = c.replyflag;
    max_lines = c.max_lines;
    // The group's rule file is rewritten and read again for each case, so no rule carries over
    // from the case before.
    WriteAll(GroupFile("alt.bin", "!filters.txt"), c.rules);
    FilterRead(n);
    // Article number 7 and message-id <m@x>, with the case's references and line count. There is
    // no CR LF, since ScanXover is given the bare line.
    std::string line = "7\t" + std::string(c.subject) + "\t" + c.from + "\t" + DateAgo(c.days) + "\t<m@x>\t" + c.refs +
                       "\t100\t" + std::to_string(c.lines);
    XoverFields x;
    ASSERT_EQ(ScanXover(line, 0, x), 0) << c.name;
    EXPECT_EQ(DownloadDecision(x, n, true), c.expect) << c.name;
  }
}

TEST_F(AnalysisTest, CrossPostIsFiledOnceWithItsMarkAndTheFirstGroupKept) {
  // Turns on cross-post handling, which the checks below depend on.
  flag_xpost = 1;
  ASSERT_EQ(AddNewGroup("alt.a", 0, 0, 1), 0);
  ASSERT_EQ(AddNewGroup("alt.b", 0, 0, 1), 0);
  int a = GetGroupNumber("alt.a"), b = GetGroupNumber("alt.b");
  Drop("alt.a", Over(1, "<x@y>"));
  Analyse(a);
  Drop("alt.b", Over(9, "<x@y>"));
  Analyse(b);
  ArticleRecord r = Record("<x@y>");
  // The article is known from both groups, but its record keeps the first group's code, carries
  // the cross-post mark, and alt.b counts the header once.
  EXPECT_EQ(r.status, kStHeader | kStCrosspost);
  EXPECT_EQ(r.group, grp[a].grp_code);
  EXPECT_EQ(grp[b].grp_headanz, 1);
  // A cross-post tree that lost its entry (made again) never files it twice,
  // nor does a header whose record names the group.
  fs::remove(GroupFile("alt.b", "!xtree.dat"));
  fs::remove(GroupFile("alt.a", "!xtree.dat"));
  Drop("alt.a", Over(1, "<x@y>"), "h-x000002.xov");
  Analyse(a);
  EXPECT_EQ(grp[a].grp_headanz, 1);
  Drop("alt.b", Over(9, "<x@y>"), "h-x000002.xov");
  Analyse(b);
  EXPECT_EQ(grp[b].grp_headanz, 1);
  EXPECT_NE(events.find("1 headers of the group added to its cross-post tree"), std::string::npos);
}

TEST_F(AnalysisTest, GroupsAboveOneThousandAreAnalysed) {
  // 1001 groups with codes 5000 + i, so group 1001 must be filed under code 6001 in the index.
  group_anz = 1001;
  for (int i = 1; i <= group_anz; ++i) {
    GroupEntryInit(i, "g.n" + std::to_string(i));
    grp[i].grp_code = 5000 + i;
  }
  Drop("g.n1001", Over(1, "<late@y>"));
  Analyse(1001);
  EXPECT_EQ(grp[1001].grp_headanz, 1);
  EXPECT_EQ(Record("<late@y>").group, 6001);
  // grp_newxover returns to 0 once the group's waiting file has been analysed.
  EXPECT_EQ(grp[1001].grp_newxover, 0);
}

TEST_F(AnalysisTest, StoreErrorKeepsTheFile) {
  ASSERT_EQ(AddNewGroup("alt.bin", 0, 0, 1), 0);
  int n = GetGroupNumber("alt.bin");
  // The header file cannot be opened for appending.
  fs::create_directories(GroupFile("alt.bin", "x-head.dat"));
  std::string p = Drop("alt.bin", Over(1, "<e1@y>") + Over(2, "<e2@y>"));
  Analyse(n);
  // On the store error the file is renamed with ".prob" rather than deleted; it still holds the
  // second line, nothing is counted, and the first message-id never reaches the index.
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(ReadAll(p + ".prob").find("<e2@y>") != std::string::npos, true);
  EXPECT_EQ(grp[n].grp_headanz, 0);
  ArticleRecord r;
  EXPECT_EQ(ArticleFind("<e1@y>", r), 0);
  EXPECT_NE(events.find("Cannot append to header-file"), std::string::npos);
}

TEST_F(AnalysisTest, OldHeadersDroppedAndJobLinesWritten) {
  ASSERT_EQ(AddNewGroup("alt.bin", 0, 0, 1), 0);
  int n = GetGroupNumber("alt.bin");
  grp[n].grp_downmode = 0;  // decide by the rules
  // Three articles. The one 61 days old passes flag_old_headers of 60 and is discarded. The one 8
  // days old is kept as a header without a job. Only the new one reaches the job file, so the
  // header count is 2.
  Drop("alt.bin", Over(1, "<old@y>", "old", 61) + Over(2, "<week@y>", "week", 8) + Over(3, "<new@y>", "new"));
  Analyse(n);
  EXPECT_EQ(grp[n].grp_headanz, 2);
  std::string jobs = ReadAll(plat::PathIn(plat::Dir::Temp, "DownFile-news.example.txt"));
  EXPECT_EQ(jobs.find("<week@y>"), std::string::npos);
  // The job file begins with the new article's line: a nine-digit field, number 3, subject and
  // sender.
  EXPECT_EQ(jobs.find("+000000000\t3\tnew\tme@x.invalid\t"), 0u);
  EXPECT_NE(events.find("1 very old headers discarded."), std::string::npos);
}

}  // namespace
