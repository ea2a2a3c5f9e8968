// The article base: group article files, the data base, reading back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "articles_test_util.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_door.h"
#include "store/article_files.h"
#include "store/article_record.h"
#include "store/articles.h"
#include "store/base_data.h"
#include "store/overview_read.h"
#include "store/xover.h"

namespace {

using groupstest::Article;
using groupstest::ReadAll;
using groupstest::WriteAll;

class ArticlesTest : public groupstest::ArticleStoreTest {
 protected:
  // Fetches by id with DataGetArticle, first argument 2. On failure it returns an empty string and
  // passes the code out through code when given; otherwise it reads base_length bytes from where
  // the stream stands and closes it.
  std::string Read(const std::string& id, const std::string& group, int* code = nullptr) {
    BaseArticle a;
    int r = DataGetArticle(2, id, group, a);
    if (code) *code = r;
    if (r != 0) return "";
    std::string s(size_t(a.base_length), '\0');
    s.resize(std::fread(s.data(), 1, s.size(), a.base_fp));
    cclose(a.base_fp);
    return s;
  }
};

// The front door opens, reads and removes an article the same way wherever
// it lives.
TEST_F(ArticlesTest, DoorOpensReadsAndRemovesInFilesAndBase) {
  for (const char* group : {"alt.files", "alt.base"}) {
    SCOPED_TRACE(group);
    // The fixture marks alt.base as a data-base group, while alt.files keeps one file per article.
    const bool base = std::string(group) == "alt.base";
    std::string id = std::string("<door@") + group + ">";
    std::string text = Article(id, group, "body\r\n");
    ASSERT_EQ(Store(group, id, text), 0);
    ArticleRecord stored;
    ASSERT_EQ(ArticleFind(id, stored), 1);

    StoredArticle a;
    std::string found;
    // An empty group spans 2..1, so the first article stored gets number 2.
    ASSERT_EQ(OpenStoredArticleByNumber(group, 2, a, found), 0);
    EXPECT_EQ(found, id);
    EXPECT_EQ(a.in_base, base);
    ASSERT_EQ(a.length, long(text.size()));
    std::string got(text.size(), '\0');
    got.resize(std::fread(got.data(), 1, got.size(), a.file));
    EXPECT_EQ(got, text) << "the file stands at the article's first byte";
    EXPECT_EQ(OpenStoredArticleByNumber(group, 3, a, found), 1) << "no article 3";

    std::string head;
    EXPECT_EQ(ReadStoredArticle(id, group, 10, head), 0);
    EXPECT_EQ(head, text.substr(0, 10));

    const int g = GetGroupNumber(group);
    const long count = grp[g].grp_anz;
    // Removal keeps the id's record and only flags it kStExpired, after which a read by id fails.
    ASSERT_EQ(RemoveStoredArticle(group, id), 0);
    ArticleRecord rec;
    ASSERT_EQ(ArticleFind(id, rec), 1);
    EXPECT_TRUE(rec.status & kStExpired);
    EXPECT_NE(ReadStoredArticle(id, group, 10, head), 0);
    if (base) {
      // The negated group field of the record names the data file that holds the article, and a
      // deletion mark with the article's length must appear there.
      std::string data = ReadAll(DataFilePath(-long(stored.group)));
      EXPECT_NE(data.find("#! rdels " + std::to_string(text.size()) + "\r\n"), std::string::npos)
          << "the record is marked deleted in place";
    } else {
      // With article files, the file moves under deleted.ntx/<group> in the start folder and the
      // group count drops by one.
      EXPECT_FALSE(plat::FileExists(GroupFile(group, "00000002.ntx")));
      EXPECT_TRUE(plat::FileExists(
          plat::JoinPath(plat::JoinPath(plat::PathIn(plat::Dir::Start, "deleted.ntx"), group), "00000002.ntx")));
      EXPECT_EQ(grp[g].grp_anz, count - 1);
    }
  }
  // An id that was never stored gives 1.
  EXPECT_EQ(RemoveStoredArticle("alt.files", "<never@x>"), 1);
}

// Overview lines of stored articles come by number range, a step at a time,
// from the cache or, when it is gone, from the article files, alike.
TEST_F(ArticlesTest, OverviewLinesByRangeFromCacheOrFiles) {
  for (int i = 0; i < 4; ++i) {
    std::string id = "<ov" + std::to_string(i) + "@x>";
    ASSERT_EQ(Store("alt.files", id, Article(id, "alt.files", "body\r\n")), 0);
  }
  // Numbers 2..5 are stored; 3..4 are asked for, one line per step.
  auto collect = [](std::vector<std::pair<long, std::string>>& got) {
    // Each line is parsed into number and id and must end in CRLF; a failed ASSERT here leaves
    // only the lambda but still fails the test.
    return [&got](std::string_view line) {
      long n = 0;
      std::string id;
      ASSERT_TRUE(ParseOverviewLine(line, n, id)) << line;
      ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
      got.emplace_back(n, id);
    };
  };
  const std::vector<std::pair<long, std::string>> want = {{3, "<ov1@x>"}, {4, "<ov2@x>"}};
  {
    std::vector<std::pair<long, std::string>> got;
    FILE* cache = OpenArticleOverview("alt.files");
    ASSERT_NE(cache, nullptr);
    long next = 3;
    // ReadOverviewCache carries next between calls and, with a limit of 1, hands over one line per
    // call until it returns false; the step count stops an endless loop at 10.
    int steps = 0;
    while (ReadOverviewCache(cache, next, 4, 1, collect(got))) ASSERT_LT(++steps, 10);
    cclose(cache);
    EXPECT_EQ(got, want);
  }
  {
    std::vector<std::pair<long, std::string>> got;
    long next = 3;
    // The same walk, built from the article files instead of the cache, must give the same pairs.
    int steps = 0;
    while (BuildOverviewLines("alt.files", next, 4, 1, true, collect(got))) ASSERT_LT(++steps, 10);
    EXPECT_EQ(got, want);
  }
  long n = 0;
  std::string id;
  // A line with only a number and a subject has no id, so parsing fails.
  EXPECT_FALSE(ParseOverviewLine("7\tsubject only\r\n", n, id));
}

TEST_F(ArticlesTest, StoreAndReadBackInFilesAndBase) {
  for (const char* group : {"alt.files", "alt.base"}) {
    SCOPED_TRACE(group);
    std::string id = std::string("<a1@") + group + ">";
    // A line starting with '..' checks that the stuffed form is stored exactly as given.
    std::string text = Article(id, group, "..dotted line\r\nbody\r\n");
    ASSERT_EQ(Store(group, id, text), 0);
    EXPECT_EQ(Read(id, group), text) << "stored form kept byte for byte";
    int g = GetGroupNumber(group);
    EXPECT_EQ(grp[g].grp_max, 2) << "an empty group is 2..1, so its first article is number 2";
    EXPECT_EQ(grp[g].grp_anz, 1);
    EXPECT_EQ(grp[g].grp_bytes, double(text.size()));
    // The index holds one line per article: an eight-digit number, a comma and the id.
    EXPECT_EQ(ReadAll(GroupFile(group, "!index.txt")), "00000002," + id + "\r\n");
    std::string loc = ReadAll(GroupFile(group, "!xoverloc.txt"));
    // The location line starts with the number, a tab and the Subject text.
    EXPECT_EQ(loc.rfind("2\ttest " + id, 0), 0u) << loc;
    ArticleRecord rec;
    ASSERT_EQ(ArticleFind(id, rec), 1);
    EXPECT_TRUE(ArticleOnDisk(rec.status));
    EXPECT_TRUE(rec.status & kStHeader) << "a header never fetched is created from the article";
  }
  EXPECT_TRUE(plat::FileExists(GroupFile("alt.files", "00000002.ntx")));
  std::string info = ReadAll(plat::PathIn(plat::Dir::Base, "!datainfo.dat"));
  // The info file starts with the active data file number and holds a maxpos line.
  EXPECT_EQ(info.rfind("1 (actfile)\r\n", 0), 0u) << info;
  EXPECT_NE(info.find(" (maxpos)\r\n"), std::string::npos);
  // The data file is created at its full 1048576 bytes, opens with a '#! rhead ' record and
  // carries an '#! eof' line.
  EXPECT_EQ(plat::FileSize(DataFilePath(1)), 1048576);
  std::string data = ReadAll(DataFilePath(1));
  EXPECT_EQ(data.rfind("#! rhead ", 0), 0u);
  EXPECT_NE(data.find("#! eof\r\n"), std::string::npos);
}

TEST_F(ArticlesTest, DuplicateIsReportedAndSourceLeftInPlace) {
  std::string id = "<dup@x>";
  ASSERT_EQ(Store("alt.files", id, Article(id, "alt.files", "one\r\n")), 0);
  std::string tmp = plat::PathIn(plat::Dir::Temp, "again.tmp");
  WriteAll(tmp, Article(id, "alt.files", "two\r\n"));
  // The duplicate returns 0 without being stored, the temp file stays in place, and the refusal is
  // logged.
  EXPECT_EQ(XmanAddArticle("alt.files", tmp.c_str(), id), 0);
  EXPECT_TRUE(plat::FileExists(tmp));
  EXPECT_EQ(grp[GetGroupNumber("alt.files")].grp_anz, 1);
  EXPECT_NE(groupstest::Events().find("Duplicate message ignored"), std::string::npos);
}

TEST_F(ArticlesTest, RefusalsChangeNothing) {
  // An unknown group gives 1, while a 404-character id or an id left out of the call gives -1.
  EXPECT_EQ(Store("no.such.group", "<x@y>", Article("<x@y>", "no.such.group", "b\r\n")), 1);
  std::string longid = "<" + std::string(400, 'a') + "@x>";
  EXPECT_EQ(Store("alt.files", longid, Article(longid, "alt.files", "b\r\n")), -1);
  EXPECT_EQ(Store("alt.files", "", Article("<e@x>", "alt.files", "b\r\n")), -1);
  int g = GetGroupNumber("alt.files");
  EXPECT_EQ(grp[g].grp_anz, 0);
  EXPECT_EQ(grp[g].grp_bytes, 0);
}

TEST_F(ArticlesTest, FailedStoreRollsCountersBack) {
  std::string id = "<fail@x>";
  int g = GetGroupNumber("alt.files");
  // The article number's file is taken: the move must not overwrite it.
  WriteAll(GroupFile("alt.files", "00000002.ntx"), "someone else's article");
  // The article number's file already exists, so the store fails with -1 and leaves that file
  // alone. grp_anz and grp_bytes roll back to 0, and the record is kept but marked not on disk.
  EXPECT_EQ(Store("alt.files", id, Article(id, "alt.files", "b\r\n")), -1);
  EXPECT_EQ(ReadAll(GroupFile("alt.files", "00000002.ntx")), "someone else's article");
  EXPECT_EQ(grp[g].grp_anz, 0);
  EXPECT_EQ(grp[g].grp_bytes, 0);
  ArticleRecord rec;
  ASSERT_EQ(ArticleFind(id, rec), 1);
  EXPECT_FALSE(ArticleOnDisk(rec.status)) << "nothing reported as stored";
}

TEST_F(ArticlesTest, CrossPostGoesToTheGroupOfItsHeader) {
  std::string id = "<xp@x>";
  ASSERT_EQ(Store("alt.files", id, Article(id, "alt.files,alt.base", "b\r\n")), 0);
  // The second store of the same id returns 0 but adds nothing to alt.base, so the article stays
  // counted in alt.files only.
  EXPECT_EQ(Store("alt.base", id, Article(id, "alt.files,alt.base", "b\r\n")), 0);
  EXPECT_EQ(grp[GetGroupNumber("alt.files")].grp_anz, 1);
  EXPECT_EQ(grp[GetGroupNumber("alt.base")].grp_anz, 0);
  // Read by id through the other group: the article of that id comes back.
  EXPECT_NE(Read(id, "alt.base").find("Message-ID: " + id), std::string::npos);
}

TEST_F(ArticlesTest, ReadByIdFindsTheRightArticleWhateverGroupIsGiven) {
  ASSERT_EQ(Store("alt.files", "<f1@x>", Article("<f1@x>", "alt.files", "first\r\n")), 0);
  ASSERT_EQ(AddNewGroup("alt.other", 1, 0, 0), 0);
  ASSERT_EQ(Store("alt.other", "<o1@x>", Article("<o1@x>", "alt.other", "other\r\n")), 0);
  // Both are article number 2 in their groups.
  EXPECT_NE(Read("<o1@x>", "alt.files").find("other\r\n"), std::string::npos);
  // Each id is found by itself, not by its number in the group given, so each read returns its own
  // body; an unknown id gives -1.
  EXPECT_NE(Read("<f1@x>", "alt.other").find("first\r\n"), std::string::npos);
  int code = 0;
  Read("<missing@x>", "alt.files", &code);
  EXPECT_EQ(code, -1);
}

TEST_F(ArticlesTest, LargeArticleOpensTheNextDataFile) {
  ASSERT_EQ(Store("alt.base", "<small@x>", Article("<small@x>", "alt.base", "s\r\n")), 0);
  std::string big = Article("<big@x>", "alt.base", std::string(1500000, 'y') + "\r\n");
  // The 1.5 MB body doesn't fit the 1048576-byte data file 1, so it opens file 2 and still reads
  // back whole.
  ASSERT_EQ(Store("alt.base", "<big@x>", big), 0);
  EXPECT_EQ(data_insert, 2);
  EXPECT_EQ(Read("<big@x>", "alt.base"), big);
  // After the oversized record, the next article opens file 3 instead of adding to file 2.
  ASSERT_EQ(Store("alt.base", "<after@x>", Article("<after@x>", "alt.base", "a\r\n")), 0);
  EXPECT_EQ(data_insert, 3) << "the oversized file takes no further record";
  EXPECT_NE(ReadAll(DataFilePath(1)).find("#! eof\r\n"), std::string::npos) << "the old file keeps its end line";
  EXPECT_NE(Read("<small@x>", "alt.base").find("s\r\n"), std::string::npos);
}

TEST_F(ArticlesTest, ExistingDataFileIsNeverTruncated) {
  // Data file 1 already has content, so the base writes to file 2 and leaves file 1 untouched.
  WriteAll(DataFilePath(1), "precious");
  ASSERT_EQ(Store("alt.base", "<n@x>", Article("<n@x>", "alt.base", "b\r\n")), 0);
  EXPECT_EQ(ReadAll(DataFilePath(1)), "precious");
  EXPECT_EQ(data_insert, 2);
}

TEST_F(ArticlesTest, RestartContinuesAfterTheLastRecord) {
  ASSERT_EQ(Store("alt.base", "<r1@x>", Article("<r1@x>", "alt.base", "1\r\n")), 0);
  // data_actlen after the first store is the position where the next record would go.
  int64_t pos = data_actlen;
  BaseShutdown();
  // A record written after the info (a crash before the info write) is overwritten.
  ASSERT_EQ(BaseInit(), 0);
  EXPECT_EQ(data_actlen, pos);
  // r2 is written at that position, right after r1, and both read back.
  ASSERT_EQ(Store("alt.base", "<r2@x>", Article("<r2@x>", "alt.base", "2\r\n")), 0);
  EXPECT_NE(Read("<r1@x>", "alt.base").find("1\r\n"), std::string::npos);
  EXPECT_NE(Read("<r2@x>", "alt.base").find("2\r\n"), std::string::npos);
}

TEST_F(ArticlesTest, BrokenInfoStopsDownloads) {
  BaseShutdown();
  WriteAll(plat::PathIn(plat::Dir::Base, "!datainfo.dat"), "1 (actfile)\r\n");
  stop_sucking = 0;
  // An info file with only its first line makes BaseInit fail with 1, set stop_sucking to 2 and
  // log the reason; stop_sucking is cleared afterwards so later tests start from 0.
  EXPECT_EQ(BaseInit(), 1);
  EXPECT_EQ(stop_sucking, 2);
  EXPECT_NE(groupstest::Events().find("DataInit(): Cannot read second line."), std::string::npos);
  stop_sucking = 0;
}

TEST_F(ArticlesTest, ExpiredDataFileReadsAsExpired) {
  ASSERT_EQ(Store("alt.base", "<ex@x>", Article("<ex@x>", "alt.base", "b\r\n")), 0);
  BaseShutdown();
  // With data file 1 gone, a read gives -3 and logs the file as expired; once the record carries
  // kStExpired, the same read gives 9.
  std::filesystem::remove(DataFilePath(1));
  int code = 0;
  Read("<ex@x>", "alt.base", &code);
  EXPECT_EQ(code, -3);
  EXPECT_NE(groupstest::Events().find("Cannot open (expired) base file"), std::string::npos);
  ArticleRecord rec;
  ASSERT_EQ(ArticleFind("<ex@x>", rec), 1);
  rec.status |= kStExpired;
  ASSERT_EQ(ArticleWrite("<ex@x>", rec), 0);
  Read("<ex@x>", "alt.base", &code);
  EXPECT_EQ(code, 9);
}

}  // namespace

namespace {

TEST_F(ArticlesTest, PostedHeaderIsFiledAsOneLine) {
  std::string tmp = plat::PathIn(plat::Dir::Temp, "post.tmp");
  WriteAll(tmp, Article("<p1@x>", "alt.files", "body\r\n"));
  // The posted article's header goes into x-head.dat as a single line, with no blank line and
  // exactly one LF, and the article itself can still be read.
  ASSERT_EQ(XmanPostArticle("alt.files", tmp.c_str(), "<p1@x>"), 0);
  std::string head = ReadAll(GroupFile("alt.files", "x-head.dat"));
  EXPECT_EQ(head.find("\r\n\r\n"), std::string::npos) << head;
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 1);
  EXPECT_NE(Read("<p1@x>", "alt.files").find("body\r\n"), std::string::npos);
}

TEST_F(ArticlesTest, StoredArticleIsCountedOnDisk) {
  for (const char* group : {"alt.files", "alt.base"}) {
    std::string id = std::string("<counted@") + group + ">";
    std::string text = Article(id, group, "b\r\n");
    ASSERT_EQ(Store(group, id, text), 0);
    // Both storage kinds record artctr=1 and artmax=2 in the group's !data.txt and count the
    // article's bytes.
    std::string data = ReadAll(GroupFile(group, "!data.txt"));
    EXPECT_NE(data.find("artctr=1\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("artmax=2\r\n"), std::string::npos) << data;
    EXPECT_EQ(grp[GetGroupNumber(group)].grp_bytes, double(text.size()));
  }
}

TEST_F(ArticlesTest, PostRefusedBeforeItsHeaderIsFiled) {
  struct Case {
    const char* why;
    std::string text;
    std::string id;
  } cases[] = {
      {"header names another id", Article("<other@x>", "alt.files", "b\r\n"), "<asked@x>"},
      {"no Message-ID line", "From: a@x\r\nNewsgroups: alt.files\r\nSubject: s\r\n\r\nb\r\n", "<none@x>"},
  };
  int g = GetGroupNumber("alt.files");
  for (const Case& c : cases) {
    std::string tmp = plat::PathIn(plat::Dir::Temp, "post.tmp");
    WriteAll(tmp, c.text);
    // Each refused post leaves both counts at 0, leaves x-head.dat absent or empty, and stores no
    // record for either the asked id or the id in the header.
    EXPECT_NE(XmanPostArticle("alt.files", tmp.c_str(), c.id), 0) << c.why;
    EXPECT_EQ(grp[g].grp_headanz, 0) << c.why;
    EXPECT_EQ(grp[g].grp_anz, 0) << c.why;
    EXPECT_FALSE(std::filesystem::exists(GroupFile("alt.files", "x-head.dat")) &&
                 !ReadAll(GroupFile("alt.files", "x-head.dat")).empty())
        << c.why;
    ArticleRecord rec;
    EXPECT_EQ(ArticleFind(c.id, rec), 0) << c.why;
    EXPECT_EQ(ArticleFind("<other@x>", rec), 0) << c.why;
  }
}

}  // namespace
