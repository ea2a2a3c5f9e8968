// Which article numbers a header run asks for, the names that may become
// files, and the high-water file with numbers past 2^31.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/start_folder.h"
#include "upstream/headers/header_fetch.h"

namespace {

// The settings for one call, the stored low and high marks, the server's low and high, the
// expected return, and the range asked for when the return is 0.
struct RangeCase {
  const char* name;
  long firstcontact, fill, limit;
  int64_t store_low, store_high, low, high;
  int result;
  int64_t from, to;
};

// 2^31 is one past the largest 32-bit signed value, so the cases built on it only pass if every
// step keeps 64 bits.
constexpr int64_t kBig = int64_t(1) << 31;

// Some worked cases. At first contact with limit 1000 and server 1..50000, the range is the newest
// 1000, 49001..50000. A limit of 100 after stored high 30 gives 31..131. Fill 10 of 1000 new gives
// 1001..1100. A server high that fell from 1000 to 950 gives 850..950. Equal or inverted marks
// return 1.
const RangeCase kCases[] = {
    {"first contact takes the newest", 1000, 0, 0, 0, 0, 1, 50000, 0, 49001, 50000},
    {"first contact, small group", 1000, 0, 0, 0, 0, 5, 40, 0, 5, 40},
    {"a negative mark is a first contact", 1000, 0, 0, 1, -7, 1, 50000, 0, 49001, 50000},
    {"no first-contact limit", 0, 0, 0, 0, 0, 1, 50000, 0, 1, 50000},
    {"new articles", 1000, 0, 0, 1, 30, 1, 35, 0, 31, 35},
    {"new articles, limited", 1000, 0, 100, 1, 30, 1, 5000, 0, 31, 131},
    {"fill percent of 1000 new", 1000, 10, 0, 1, 1000, 1, 2000, 0, 1001, 1100},
    {"fill percent, few new: all", 1000, 10, 0, 1, 1000, 1, 1050, 0, 1001, 1050},
    {"equal high", 1000, 0, 0, 1, 30, 1, 30, 1, 0, 0},
    {"high below low", 1000, 0, 0, 1, 30, 40, 39, 1, 0, 0},
    {"high dropped by 50", 1000, 0, 0, 1, 1000, 1, 950, 0, 850, 950},
    {"high dropped by 500", 1000, 0, 0, 1, 1000, 1, 500, 0, 1, 500},
    {"high dropped by 500, long group", 100, 0, 0, 1, 1000, 1, 500, 0, 400, 500},
    {"renumbered below the stored low", 1000, 0, 0, 500, 1000, 1, 300, 0, 1, 300},
    {"past 2^31", 1000, 0, 0, kBig, kBig + 10, kBig, kBig + 20, 0, kBig + 11, kBig + 20},
    {"first contact past 2^31", 1000, 0, 0, 0, 0, kBig, kBig + 5000, 0, kBig + 4001, kBig + 5000},
};

TEST(CalcRange, Table) {
  for (const RangeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    max_firstcontact = c.firstcontact;
    fill_percent = c.fill;
    xmax_filter = c.limit;
    int64_t from = 0, to = 0;
    // from and to are only compared when rc is 0; for other returns the range is not checked.
    int rc = CalcRange(1, c.store_low, c.store_high, c.low, c.high, &from, &to);
    EXPECT_EQ(rc, c.result);
    if (rc == 0) {
      EXPECT_EQ(from, c.from);
      EXPECT_EQ(to, c.to);
    }
  }
  // Puts back the globals the table changed, so later tests start from these values.
  max_firstcontact = 1000, fill_percent = 0, xmax_filter = 0;
}

TEST(HeaderFiles, NamesThatMayNameFiles) {
  // Letters, digits, dots, '-', '_' and '+' are allowed. The refused names cover empty, path
  // separators, a leading, doubled or trailing dot, wildcards, '=', brackets and a tab.
  for (const char* ok : {"news.example.com", "127.0.0.2", "alt.binaries.test", "a-b_c+d"})
    EXPECT_TRUE(HeaderNameSafe(ok)) << ok;
  for (const char* bad :
       {"", "..", "../etc", "a/b", "a\\b", ".hidden", "a..b", "a.", "a*", "g?", "k=v", "[s]", "tab\there"})
    EXPECT_FALSE(HeaderNameSafe(bad)) << bad;
  // The path builders return an empty string when a part fails that check, instead of a path.
  EXPECT_EQ(XoverFilePath("a\\..\\b", "host"), "");
  EXPECT_EQ(ScanFileBase("host", "../x"), "");
}

TEST(HeaderFiles, HighWaterMarksKeep64Bits) {
  testsupport::StartFolder dir({plat::Dir::Hosts});
  // A mark never written reads as 0, a negative mark reads back unchanged, a mark under another
  // section name is separate, and an unsafe host name makes the write fail.
  EXPECT_EQ(HighRead("news.example", "High", "alt.test"), 0);
  ASSERT_TRUE(HighWrite("news.example", "High", "alt.test", kBig + 7));
  ASSERT_TRUE(HighWrite("news.example", "High", "alt.other", -10));
  EXPECT_EQ(HighRead("news.example", "High", "alt.test"), kBig + 7);
  EXPECT_EQ(HighRead("news.example", "High", "alt.other"), -10);
  EXPECT_EQ(HighRead("news.example", "Low", "alt.test"), 0);
  EXPECT_FALSE(HighWrite("a\\b", "High", "alt.test", 1));
}

// A run's marks reach the file in one write, which holds what the writes
// one by one would have left, the file's other lines kept.
TEST(HeaderFiles, HighMarksOfARunAreWrittenOnce) {
  testsupport::StartFolder dir({plat::Dir::Hosts});
  const std::string path = HighFilePath("news.example");
  ASSERT_TRUE(HighWrite("news.example", "newgroups", "date", 261214));
  std::string before;
  ASSERT_TRUE(plat::ReadFile(path, before));
  {
    // HighMarks holds the writes and reads its own pending values back. The file stays as it was
    // until the object leaves this block.
    HighMarks marks("news.example");
    for (int g = 0; g < 300; ++g) {
      const std::string group = "alt.g" + std::to_string(g);
      ASSERT_TRUE(marks.Write("High", group, kBig + g));
      ASSERT_TRUE(marks.Write("Low", group, g));
      EXPECT_EQ(marks.Read("High", group), kBig + g);
    }
    // An unsafe group name is refused here as well, and nothing is queued for it.
    EXPECT_FALSE(marks.Write("High", "../x", 1));
    std::string now;
    ASSERT_TRUE(plat::ReadFile(path, now));
    EXPECT_EQ(now, before);  // nothing written yet
  }
  std::string after;
  ASSERT_TRUE(plat::ReadFile(path, after));
  // The file's earlier content stays as its start, and the "newgroups" mark survives the run.
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_EQ(HighRead("news.example", "newgroups", "date"), 261214);
  EXPECT_EQ(HighRead("news.example", "High", "alt.g299"), kBig + 299);
  EXPECT_EQ(HighRead("news.example", "Low", "alt.g7"), 7);
  // The "[High]" section starts on a line of its own, right after a line end, with alt.g0 first.
  // The next check shows the first LF follows a CR, so lines end in CR LF.
  EXPECT_EQ(after.find("\n[High]\r\nalt.g0="), after.find("[High]") - 1);
  EXPECT_EQ(after.find('\n'), after.find("\r\n") + 1);
}

TEST(HeaderFiles, ServerCodeOfAHostWithoutMultiFile) {
  uint32_t code = 0;
  // A host with no multi file returns 1 and still sets the code to 0x40000000.
  EXPECT_EQ(GetServerCode("not.configured.example", 0, &code), 1);
  EXPECT_EQ(code, 0x40000000u);
}

}  // namespace
