// Tree files used through a shared mapping: growth far past the size at
// open, the pread/pwrite path beside it on the same file, failed growth, and
// pointers to blocks the file does not wholly hold.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "store/tree_check.h"
#include "tests/store/tree_test_util.h"

using namespace treetest;

namespace {

std::string Key(int i) {
  char k[64];
  snprintf(k, sizeof k, "<%08x.%d@map.example>", unsigned(i) * 2654435761u, i);
  return k;
}

int64_t FileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

}  // namespace

TEST_F(TreeTest, MappedFileGrowsFromFreshToManyBlocks) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  EXPECT_EQ(FileSize(p), 2048);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0) << i;
  for (int i = 0; i < 20000; i += 7) ASSERT_EQ(TreeUpdatePos(1, Key(i), i, 8), 0);
  EXPECT_GT(FileSize(p), 200 * 1024);
  EXPECT_EQ(FileSize(p) % 1024, 0);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(TreeFind(1, Key(i)), i + 1) << i;
  ASSERT_EQ(TreeClose(1), 0);
  EXPECT_TRUE(Clean(p));
  ASSERT_EQ(TreeOpen(1, p), 0);
  TreeRecord rec;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(TreeFind(1, Key(i), rec), i + 1) << i;
    EXPECT_EQ(rec.Word(8), i % 7 == 0 ? uint32_t(i) : 0u);
  }
}

TEST_F(TreeTest, MappedAndUnmappedWritesMix) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  ASSERT_EQ(TreeClose(1), 0);
  {
    WithoutMapping unmapped;
    ASSERT_EQ(TreeOpen(1, p), 0);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(TreeFind(1, Key(i)), i + 1);
    for (int i = 3000; i < 6000; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
    ASSERT_EQ(TreeClose(1), 0);
  }
  EXPECT_TRUE(Clean(p));
  ASSERT_EQ(TreeOpen(1, p), 0);
  for (int i = 6000; i < 9000; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  for (int i = 0; i < 9000; ++i) ASSERT_EQ(TreeFind(1, Key(i)), i + 1);
  ASSERT_EQ(TreeClose(1), 0);
  EXPECT_TRUE(Clean(p));
}

TEST_F(TreeTest, MappedGrowthRefusedByTheFileSystemFailsTheAdd) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  int64_t size = FileSize(p);
  // The file may not grow: the write that would extend it fails (EFBIG)
  // as a full disk would (ENOSPC).
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = rlim_t(size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  long r = 0;
  int i = 500;
  for (; i < 2000 && r == 0; ++i) r = TreeAdd(1, Key(i), i + 1);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(FileSize(p), size);
  for (int k = 0; k < i - 1; ++k) ASSERT_EQ(TreeFind(1, Key(k)), k + 1) << k;
  EXPECT_EQ(TreeFind(1, Key(i - 1)), 0);
  EXPECT_TRUE(Clean(p));
  // Room again: adds go on.
  for (int k = i - 1; k < i + 500; ++k) ASSERT_EQ(TreeAdd(1, Key(k), k + 1), 0);
  ASSERT_EQ(TreeClose(1), 0);
  EXPECT_TRUE(Clean(p));
}

TEST_F(TreeTest, PointersToBlocksTheFileDoesNotHoldAreDefective) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  ASSERT_EQ(TreeClose(1), 0);
  std::string good = ReadAll(p);
  uint32_t root = Word(good, 0);
  ASSERT_NE(Word(good, root + 4), 0u);  // the root has children
  struct Case {
    uint32_t ptr;
    std::string tail;
  } cases[] = {
      {uint32_t(good.size()), std::string(300, 'x')},  // the partial block at the end
      {uint32_t(good.size()), ""},                     // just past the end
      {uint32_t(good.size()) + 64 * 1024, ""},         // far past the end, inside the mapping
      {uint32_t(tree::kLastBlock), ""},                // the last block the format allows
      {uint32_t(tree::kLastBlock) + 1024, ""},         // past it
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ptr);
    for (bool child : {true, false}) {
      std::string s = good + c.tail;
      PutWord(s, child ? root + 4 : 0, c.ptr);
      WriteAll(p, s);
      Events().clear();
      long open = TreeOpen(1, p);
      if (!child) {
        EXPECT_EQ(open, -1);
        EXPECT_NE(Events().find("Fatal Error: 1304"), std::string::npos);
        continue;
      }
      ASSERT_EQ(open, 0);
      // The first child holds the smallest keys.
      long worst = 1;
      for (int i = 0; i < 100; ++i) worst = std::min(worst, TreeFind(1, Key(i)));
      EXPECT_EQ(worst, -1);
      EXPECT_NE(Events().find("efective"), std::string::npos);
      EXPECT_EQ(TreeAdd(1, "<\x01first@map.example>", 1), 2);
      ASSERT_EQ(TreeClose(1), 0);
      EXPECT_EQ(ReadAll(p), s);
    }
  }
}
