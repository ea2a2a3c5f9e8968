// Job files loaded into the download queue: the reduced copy and its
// rotation (no line lost whatever a kill left behind), duplicates, list
// entries, large files; and bag files growing up to their size limit and
// read back as they were written.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/tree.h"
#include "tests/support/start_folder.h"
#include "upstream/bodies/bag_file.h"
#include "upstream/bodies/queue.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

std::string Job(int i, const std::string& group = "alt.test") {
  return "+000000000\t" + std::to_string(i) + "\tsubject\tfrom\tdate\t<" + std::to_string(i) +
         "@x>\t\t1000\t20\thost\t" + group + "\t\x1e" + "1765674000\r\n";
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TreeInit();
    ASSERT_EQ(TreeStart(1), 0);
    QueueReset();
  }
  void TearDown() override {
    QueueReset();
    for (int s = 0; s < kTreeSlots; ++s)
      if (TreeIsOpen(s)) TreeClose(s);
    tree1_flag = tree5_flag = 0;
  }
  std::string File() const { return plat::PathIn(plat::Dir::Data, "DownFile.txt"); }

  testsupport::StartFolder folder_{{plat::Dir::Data, plat::Dir::Temp, plat::Dir::Bag}, "orvalt-queue-"};
};

// Whatever a kill during the rotation left behind, the next load finds every
// line once, and the file ends up as the reduced copy.
TEST_F(QueueTest, RotationLeftoversLoseNoLine) {
  const std::string all = Job(1) + Job(2) + Job(3);
  struct Case {
    const char* name;
    const char* file;  // nullptr: missing
    const char* old_copy;
    const char* new_copy;
  };
  const std::string two = Job(1) + Job(2);
  const Case cases[] = {
      {"plain file", all.c_str(), nullptr, nullptr},
      {"copy written, not yet in place", all.c_str(), nullptr, two.c_str()},
      {"old kept, copy not yet in place", all.c_str(), all.c_str(), all.c_str()},
      {"only the copy", nullptr, all.c_str(), all.c_str()},
  };
  for (const Case& c : cases) {
    QueueReset();
    for (const char* ext : {"", ".old", ".new"}) plat::RemoveFile(File() + ext);
    if (c.file) WriteAll(File(), c.file);
    if (c.old_copy) WriteAll(File() + ".old", c.old_copy);
    if (c.new_copy) WriteAll(File() + ".new", c.new_copy);
    EXPECT_EQ(ReadDownloadFile(File(), 1), 3) << c.name;
    EXPECT_EQ(gsanz, 3) << c.name;
    EXPECT_EQ(ReadAll(File()), all) << c.name;
    EXPECT_FALSE(plat::FileExists(File() + ".new")) << c.name;
  }
}

TEST_F(QueueTest, DuplicatesAndListEntries) {
  // The same order twice in a file read into an empty queue: once, and the
  // copy drops the second line.
  WriteAll(File(), Job(1) + Job(2) + Job(1));
  EXPECT_EQ(ReadDownloadFile(File(), 1), 2);
  EXPECT_EQ(ReadAll(File()), Job(1) + Job(2));
  // Read again while the orders are queued: nothing new, the lines stay.
  EXPECT_EQ(ReadDownloadFile(File(), 1), 0);
  EXPECT_EQ(ReadAll(File()), Job(1) + Job(2));
  EXPECT_EQ(gsanz, 2);

  // List entries: sizes above 100000 are reduced at most twice; the
  // reduced copy writes "{size}".
  QueueReset();
  WriteAll(File(), "[alt.a]\r\n{250100 lines}\r\n(date)\r\n<a@x>\r\n{100000 lines}\r\n<b@x>\r\n<c@x>\r\n" +
                       std::string("[alt.b]\r\n{5}\r\n<a@x>\r\nnonsense\r\n"));
  EXPECT_EQ(ReadDownloadFile(File(), 1), 3);
  ASSERT_EQ(gsroot.size(), 3u);
  auto it = gsroot.begin();
  EXPECT_EQ(it->gs_len, 50100);
  EXPECT_EQ(it->gs_group, "alt.a");
  EXPECT_EQ((++it)->gs_len, 100000);
  EXPECT_EQ((++it)->gs_msgid, "<c@x>");
  EXPECT_EQ(ReadAll(File()),
            "[alt.a]\r\n{50100}\r\n<a@x>\r\n[alt.a]\r\n{100000}\r\n<b@x>\r\n[alt.a]\r\n{100000}\r\n<c@x>\r\n");
}

// An article already on disk is no order; one whose header only is known is.
TEST_F(QueueTest, ArticlesOnDiskAreDropped) {
  ArticleRecord on_disk{kStHeader | kStFile, 1, 1, 0}, header_only{kStHeader, 1, 2, 0};
  ASSERT_EQ(TreeAdd(1, "<1@x>", 0), 0);
  ASSERT_EQ(ArticleWrite("<1@x>", on_disk), 0);
  ASSERT_EQ(TreeAdd(1, "<2@x>", 0), 0);
  ASSERT_EQ(ArticleWrite("<2@x>", header_only), 0);
  WriteAll(File(), Job(1) + Job(2));
  EXPECT_EQ(ReadDownloadFile(File(), 1), 1);
  EXPECT_EQ(gsroot.front().gs_msgid, "<2@x>");
  EXPECT_EQ(ReadAll(File()), Job(2));
}

// The walker behind every reader of job files: each order with its group,
// message-id and size, and its text such that writing back any subset of
// the entries keeps each one whole (a list entry names its group again).
TEST_F(QueueTest, JobEntriesWalkedAndWrittenBack) {
  const std::string text = Job(1, "alt.one") + "[alt.two]\r\n{250100 lines}\r\n(14 Dec 2026)\r\n<a@x>\r\n" +
                           "<b@x>\r\n" + "odd line\n" + "+000000000\tbroken\r\n" + "\r\n[alt.three]\r\n<c@x>";
  struct Want {
    JobEntry::Kind kind;
    std::string group, msgid;
    long size;
    std::string text;
  };
  const Want want[] = {
      {JobEntry::kJob, "alt.one", "<1@x>", 1000, Job(1, "alt.one")},
      {JobEntry::kList, "alt.two", "<a@x>", 50100, "[alt.two]\r\n{250100 lines}\r\n(14 Dec 2026)\r\n<a@x>\r\n"},
      {JobEntry::kList, "alt.two", "<b@x>", 50100, "[alt.two]\r\n{250100 lines}\r\n<b@x>\r\n"},
      {JobEntry::kIllegal, "", "", 0, "odd line\r\n"},
      {JobEntry::kIllegal, "", "", 0, "+000000000\tbroken\r\n"},
      {JobEntry::kList, "alt.three", "<c@x>", 50100, "[alt.three]\r\n{250100 lines}\r\n<c@x>\r\n"},
  };
  std::vector<JobEntry> got;
  EXPECT_TRUE(ForEachJobEntry(text, [&](const JobEntry& e) {
    got.push_back(e);
    return true;
  }));
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].group, want[i].group) << i;
    EXPECT_EQ(got[i].msgid, want[i].msgid) << i;
    EXPECT_EQ(got[i].size, want[i].size) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
  }
  // An entry written back alone reads as the same order.
  JobEntry again;
  ForEachJobEntry(got[2].text, [&](const JobEntry& e) {
    again = e;
    return true;
  });
  EXPECT_EQ(again.group, "alt.two");
  EXPECT_EQ(again.msgid, "<b@x>");
  // The walk stops when asked to.
  int seen = 0;
  EXPECT_FALSE(ForEachJobEntry(text, [&](const JobEntry&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// Start-up counts: with the check, articles on disk are left out only
// among the first hundred counted (a long file is not looked up whole);
// list entries count 62 bytes a line.
TEST_F(QueueTest, StartUpCountsOfMarkedAndMissing) {
  ArticleRecord on_disk{kStHeader | kStFile, 1, 1, 0};
  for (const char* id : {"<1@x>", "<120@x>"}) {
    ASSERT_EQ(TreeAdd(1, id, 0), 0);
    ASSERT_EQ(ArticleWrite(id, on_disk), 0);
  }
  std::string text;
  for (int i = 1; i <= 150; ++i) text += Job(i);
  WriteAll(File(), text + "[alt.a]\r\n{250100 lines}\r\n<a@x>\r\n");
  double bytes = 0;
  EXPECT_EQ(CountMarkMiss(File(), "marked messages", true, &bytes), 150);
  EXPECT_DOUBLE_EQ(bytes, 149 * 1000.0 + 50100 * 62.0);
  EXPECT_EQ(CountMarkMiss(File(), "missing messages", false, &bytes), 151);
  EXPECT_EQ(CountMarkMiss(File() + ".none", "marked messages", true, &bytes), 0);
  EXPECT_EQ(bytes, 0);
}

// The user's changes: an order to the head, an order removed from the queue
// and from the marked file.
TEST_F(QueueTest, FirstAndRemove) {
  WriteAll(File(), Job(1) + Job(2) + Job(3));
  ASSERT_EQ(ReadDownloadFile(File(), 2), 3);
  EXPECT_TRUE(QueueToFront("<3@x>"));
  EXPECT_EQ(gsroot.front().gs_msgid, "<3@x>");
  EXPECT_FALSE(QueueToFront("<9@x>"));
  EXPECT_EQ(UndoDownload("<2@x>"), 0);
  EXPECT_EQ(gsanz, 2);
  EXPECT_FALSE(InQueue("<2@x>"));
  EXPECT_EQ(ReadAll(File()), Job(1) + Job(3));
  EXPECT_EQ(UndoDownload("<2@x>"), 1);
}

// A host's own menu switches it back on and queues the job; marked bodies
// load the marked file first, and an empty one queues nothing.
TEST_F(QueueTest, HostMenuQueuesItsJob) {
  const int maxhost = MAXHOST;
  MAXHOST = 1;
  struct Case {
    int function, mode_before, mode_after, head, body, rc;
    const char* marked;  // nullptr: no marked file
  };
  const std::string job = Job(1);
  const Case cases[] = {
      {90, kHostUsenetNA, kHostUsenet, 1, 1, 0, nullptr}, {91, kHostUsenet, kHostUsenet, 1, 0, 0, nullptr},
      {94, kHostGone, kHostPeer, 9, 0, 0, nullptr},       {95, kHostUsenet, kHostUsenet, 33, 0, 0, nullptr},
      {96, kHostUsenet, kHostUsenet, 289, 0, 0, nullptr}, {92, kHostUsenet, kHostUsenet, 0, 2, 0, job.c_str()},
      {92, kHostUsenet, kHostUsenet, 0, 0, 1, nullptr},   {97, kHostUsenet, kHostUsenet, 0, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    QueueReset();
    plat::RemoveFile(File());
    if (c.marked) WriteAll(File(), c.marked);
    ResetHost(1);
    host[1].name = "news.example.com";
    host[1].mode = c.mode_before;
    host[1].disable = kDisableKilled;
    EXPECT_EQ(DownloadManually(1, c.function), c.rc) << c.function;
    if (c.rc == 0) {
      EXPECT_EQ(host[1].mode, c.mode_after) << c.function;
      EXPECT_EQ(host[1].disable, 0) << c.function;
    }
    EXPECT_EQ(host[1].head, c.head) << c.function;
    EXPECT_EQ(host[1].body, c.body) << c.function;
  }
  ResetHost(1);
  MAXHOST = maxhost;
}

// A large job file with every order twice loads each once.
TEST_F(QueueTest, LargeFileWithDuplicates) {
  std::string text;
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 50000; ++i) text += Job(i);
  WriteAll(File(), text);
  EXPECT_EQ(ReadDownloadFile(File(), 1), 50000);
  EXPECT_EQ(gsanz, 50000);
  EXPECT_EQ(plat::FileSize(File()), int64_t(text.size() / 2));
}

// A bag is extended while it holds at most 1 MiB; past that a new one starts.
TEST_F(QueueTest, BagsGrowUpToTheirLimit) {
  const std::string article = "Message-ID: <b@x>\r\n\r\nbody\r\n";
  const std::string art = plat::PathIn(plat::Dir::Temp, "a.ntx");
  WriteAll(art, article);
  struct Case {
    long size;
    const char* bag;
  };
  const Case cases[] = {{1048576, "an000001.bag"}, {1048577, "an000002.bag"}};
  for (const Case& c : cases) {
    for (const char* b : {"an000001.bag", "an000002.bag"}) plat::RemoveFile(plat::PathIn(plat::Dir::Bag, b));
    CreateNumber(plat::DirPath(plat::Dir::Data), "!bagctr.dat", 2, 1);
    WriteAll(plat::PathIn(plat::Dir::Bag, "an000001.bag"), std::string(size_t(c.size), 'x'));
    ASSERT_EQ(CopyToBag(art, "alt.test"), 0);
    std::string bag = ReadAll(plat::PathIn(plat::Dir::Bag, c.bag));
    const std::string entry = "#! rnews " + std::to_string(article.size()) + "\n" + article;
    ASSERT_GE(bag.size(), entry.size()) << c.size;
    EXPECT_EQ(bag.substr(bag.size() - entry.size()), entry) << c.size;
  }
}

// What the bag writer appends its reader gives back, byte for byte; lines
// of other writers ("#! rhead", CR LF, text that is no record) are passed
// over or reported, and "#! eof" ends the bag.
TEST_F(QueueTest, BagsReadBackWhatWasWritten) {
  const std::string bag = plat::PathIn(plat::Dir::Bag, "an000001.bag");
  plat::RemoveFile(bag);
  CreateNumber(plat::DirPath(plat::Dir::Data), "!bagctr.dat", 2, 0);  // the next bag is the first
  const std::vector<std::string> articles = {"Message-ID: <r1@x>\r\n\r\n#! rnews 5\r\n", std::string("a\0b\n", 4),
                                             "no line end"};
  for (const std::string& a : articles) ASSERT_EQ(AppendToBag(a, "alt.test"), 0);
  std::string tail = "#! rhead x\n#! rnews 3\r\nxyzjunk\n#! eof\n#! rnews 2\nno";
  ASSERT_TRUE(plat::AppendFile(bag, tail));
  FILE* in = std::fopen(bag.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<std::string> got;
  std::string skipped;
  for (BagRecord r; (r = NextBagRecord(in)).kind != BagRecord::kEnd;) {
    if (r.kind == BagRecord::kOther) {
      skipped += r.line;
      continue;
    }
    std::string a(size_t(r.length), '\0');
    ASSERT_EQ(std::fread(a.data(), 1, a.size(), in), a.size());
    got.push_back(a);
  }
  std::fclose(in);
  std::vector<std::string> want = articles;
  want.push_back("xyz");
  EXPECT_EQ(got, want);
  EXPECT_EQ(skipped, "junk");
}

}  // namespace
