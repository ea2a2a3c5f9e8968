// Tree files: layout of fresh and split trees, key order, values, updates,
// limits, slots and the named trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "store/tree_check.h"
#include "tests/store/tree_test_util.h"

using namespace treetest;

namespace {

std::string Key(int i, int width = 40) {
  std::string k = "<" + std::to_string(i) + ".";
  while (int(k.size()) < width - 1) k += char('a' + (i + int(k.size())) % 26);
  return k + ">";
}

}  // namespace

TEST_F(TreeTest, FreshTreeIsHeaderAndEmptyRoot) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  std::string s = ReadAll(p);
  ASSERT_EQ(s.size(), 2048u);
  EXPECT_EQ(Word(s, 0), 1024u);
  EXPECT_EQ(Word(s, 4), 1024u);
  EXPECT_EQ(Word(s, 8), 16u);
  EXPECT_EQ(s.substr(12), std::string(2048 - 12, '\0'));
  EXPECT_EQ(TreeFind(1, "<a@b>"), 0);
}

TEST_F(TreeTest, FirstAddFillsTheRoot) {
  for (int info : {4, 16}) {
    std::string p = Path("t" + std::to_string(info) + ".dat");
    ASSERT_EQ(TreeNew2(2, p, info), 0);
    ASSERT_EQ(TreeAdd(2, "<abc@d>", 7), 0);
    std::string s = ReadAll(p);
    ASSERT_EQ(s.size(), 2048u);
    EXPECT_EQ(Word(s, 1024), uint32_t(7 + info + 13));
    EXPECT_EQ(Word(s, 1028), 0u);  // child
    EXPECT_EQ(Word(s, 1032), 7u);  // value
    EXPECT_EQ(s.substr(1032 + size_t(info), 8), std::string("<abc@d>\0", 8));
    EXPECT_EQ(Word(s, 1032 + size_t(info) + 8), 0u);  // trailing child
    EXPECT_EQ(TreeFind(2, "<abc@d>"), 7);
    ASSERT_EQ(TreeClose(2), 0);
  }
}

TEST_F(TreeTest, ValuesZeroAndHighBit) {
  ASSERT_EQ(TreeNew2(1, Path("t.dat"), 16), 0);
  ASSERT_EQ(TreeAdd(1, "<zero>", 0), 0);
  EXPECT_EQ(TreeFind(1, "<zero>"), 0x7FFFFFFF);
  EXPECT_EQ(TreeInfo(1).Word(0), 0x7FFFFFFFu);
  ASSERT_EQ(TreeUpdate(1, "<zero>", 0), 0);
  TreeRecord rec;
  EXPECT_EQ(TreeFind(1, "<zero>", rec), 0x7FFFFFFF);
  EXPECT_EQ(rec.Word(0), 0u);  // TreeUpdate stores the value as given
  ASSERT_EQ(TreeAdd(1, "<high>", long(0x80000001u)), 0);
  EXPECT_EQ(TreeFind(1, "<high>"), long(0x80000001u));  // found, never negative
}

TEST_F(TreeTest, KeysDifferingInLetterCaseAreOneKey) {
  ASSERT_EQ(TreeNew2(1, Path("t.dat"), 4), 0);
  ASSERT_EQ(TreeAdd(1, "<Part1.AbC@Host.Example>", 5), 0);
  EXPECT_EQ(TreeAdd(1, "<part1.abc@host.example>", 6), 1);
  EXPECT_EQ(TreeFind(1, "<PART1.ABC@HOST.EXAMPLE>"), 5);
  // The code page 437 umlauts and sharp s fold too.
  ASSERT_EQ(TreeAdd(1, "\x8E\x99\x9A", 1), 0);
  EXPECT_EQ(TreeFind(1, "\x84\x94\x81"), 1);
  ASSERT_EQ(TreeAdd(1,
                    "stra\xE1"
                    "e",
                    2),
            0);
  EXPECT_EQ(TreeAdd(1, "strase", 3), 1);
  // Other 8-bit bytes do not fold.
  EXPECT_EQ(TreeFind(1, "\xC4"), 0);
  EXPECT_EQ(TreeFind(1, "\xE4"), 0);
}

TEST(TreeOrder, FoldTableAndSignedBytesPrefixFirst) {
  TreeInit();
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0},     {"abc", "abd", -1},  {"ab", "abc", -1},  // prefix first
      {"ab", "ab\x80", -1},                                           // prefix first, even before an 8-bit byte
      {"ab\x80", "abA", -1},                                          // 0x80..0xFF before ASCII
      {"\xFF", "\x01", -1},  {"\x7F", "\x80", 1}, {"\x8E", "\x84", 0},
      {"\xE1", "s", 0},      {"\xE1", "S", 0},    {"[", "a", -1},  // '[' 0x5B < 'a' 0x61 after folding 'A'..'Z'
      {"[", "A", -1},        {"", "a", -1},
  };
  for (auto& c : cases) {
    int r = stricmp1(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    int back = stricmp1(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST_F(TreeTest, RootSplitMovesRootToTheEnd) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  int n = 0;
  while (ReadAll(p).size() == 2048) {
    ASSERT_EQ(TreeAdd(1, Key(n), n + 1), 0);
    ++n;
  }
  std::string s = ReadAll(p);
  // Right half appended at 2048, the new root after it; the header points there.
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(Word(s, 0), 3072u);
  uint32_t root_act = Word(s, 3072);
  EXPECT_EQ(Word(s, 3072 + 4), 1024u);             // left half at the old root offset
  EXPECT_EQ(Word(s, 3072 + root_act - 4), 2048u);  // right half
  EXPECT_EQ(root_act, 40u + 16 + 13);              // one median key
  EXPECT_LE(Word(s, 1024), 516u);                  // lower half kept in place
  for (int i = 0; i < n; ++i) EXPECT_EQ(TreeFind(1, Key(i)), i + 1) << i;
  EXPECT_TRUE(Clean(p));
}

TEST_F(TreeTest, UpdateInPlaceAndAtPosition) {
  ASSERT_EQ(TreeNew2(1, Path("t.dat"), 16), 0);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(TreeAdd(1, Key(i), 1, TreeRecord{}), 0);
  ASSERT_EQ(TreeUpdatePos(1, Key(250), 0x11223344, 8), 0);
  ASSERT_EQ(TreeUpdate(1, Key(250), 9), 0);
  TreeRecord rec;
  ASSERT_EQ(TreeFind(1, Key(250), rec), 9);
  EXPECT_EQ(rec.Word(8), 0x11223344u);
  EXPECT_EQ(rec.Word(4), 0u);
  EXPECT_EQ(rec.len, 16);
}

TEST_F(TreeTest, UpdateOfAbsentKeyStoresOnlyTheGivenValue) {
  ASSERT_EQ(TreeNew2(1, Path("t.dat"), 16), 0);
  TreeRecord full;
  for (int i = 0; i < 16; i += 4) full.SetWord(i, 0xA5A5A5A5);
  ASSERT_EQ(TreeAdd(1, "<full>", 3, full), 0);
  ASSERT_GT(TreeFind(1, "<full>"), 0);  // the slot's last found record is now a full one
  ASSERT_EQ(TreeUpdatePos(1, "<new>", 77, 12), 0);
  TreeRecord rec;
  ASSERT_EQ(TreeFind(1, "<new>", rec), 77);
  EXPECT_EQ(rec.Word(4), 0u);
  EXPECT_EQ(rec.Word(8), 0u);
  EXPECT_EQ(rec.Word(12), 0u);
}

TEST_F(TreeTest, RecordsAreHeldByValue) {
  ASSERT_EQ(TreeNew2(1, Path("t.dat"), 16), 0);
  TreeRecord a, b;
  a.SetWord(4, 44);
  ASSERT_EQ(TreeAdd(1, "<a>", 1, a), 0);
  b.SetWord(4, 55);
  ASSERT_EQ(TreeAdd(1, "<b>", 2, b), 0);
  TreeRecord got;
  ASSERT_EQ(TreeFind(1, "<a>", got), 1);
  ASSERT_EQ(TreeFind(1, "<b>"), 2);
  ASSERT_EQ(TreeUpdatePos(1, "<a>", 99, 4), 0);
  EXPECT_EQ(got.Word(4), 44u);
}

TEST_F(TreeTest, KeyLengthLimit) {
  struct Case {
    int info, longest;
  } cases[] = {{16, 237}, {4, 249}};
  for (auto& c : cases) {
    ASSERT_EQ(TreeNew2(3, Path("k" + std::to_string(c.info)), c.info), 0);
    EXPECT_EQ(TreeMaxKey(3), c.longest);
    // Enough keys at the limit to split several levels.
    for (int i = 0; i < 200; ++i) {
      std::string k = std::to_string(i) + "@";
      k.resize(size_t(c.longest), char('a' + i % 26));
      ASSERT_EQ(TreeAdd(3, k, i + 1), 0) << i;
    }
    for (int i = 0; i < 200; ++i) {
      std::string k = std::to_string(i) + "@";
      k.resize(size_t(c.longest), char('a' + i % 26));
      ASSERT_EQ(TreeFind(3, k), i + 1);
    }
    EXPECT_EQ(TreeAdd(3, std::string(size_t(c.longest) + 1, 'x'), 1), 3);
    EXPECT_EQ(TreeAdd(3, std::string("a\0b", 3), 1), 3);
    EXPECT_TRUE(Clean(Path("k" + std::to_string(c.info))));
    ASSERT_EQ(TreeClose(3), 0);
  }
}

TEST_F(TreeTest, CloseOfClosedSlotReturnsTwo) {
  EXPECT_EQ(TreeClose(7), 2);
  EXPECT_NE(Events().find("Tree was not open"), std::string::npos);
  EXPECT_EQ(TreeFind(7, "<x>"), -1);
  EXPECT_EQ(TreeAdd(7, "<x>", 1), 2);
  EXPECT_EQ(TreeUpdate(7, "<x>", 1), 3);
}

TEST_F(TreeTest, SlotsNamingOneFileShareIt) {
  std::string p = Path("shared.dat");
  ASSERT_EQ(TreeNew2(2, p, 4), 0);
  ASSERT_EQ(TreeOpen(10, dir_ + "/./shared.dat"), 0);
  for (int i = 0; i < 300; ++i) {  // splits the root more than once
    const int slot = 2 + (i % 2) * 8;
    ASSERT_EQ(TreeAdd(slot, Key(i), i + 1), 0);
  }
  for (int i = 0; i < 300; ++i) {
    const int slot = 10 - (i % 2) * 8;
    ASSERT_EQ(TreeFind(slot, Key(i)), i + 1);
  }
  EXPECT_EQ(TreeNew2(2, p, 4), -2);  // open: never truncated under a slot
  ASSERT_EQ(TreeClose(2), 0);
  EXPECT_EQ(TreeFind(10, Key(299)), 300);
  ASSERT_EQ(TreeClose(10), 0);
  EXPECT_TRUE(Clean(p));
}

// Each slot keeps its own search: calls on other slots in between (as
// when a long operation lets other events run) change neither its last
// found record nor the path an add goes on from.
TEST_F(TreeTest, SlotsKeepTheirOwnSearch) {
  ASSERT_EQ(TreeNew2(1, Path("a.dat"), 16), 0);
  ASSERT_EQ(TreeNew2(2, Path("b.dat"), 4), 0);
  TreeRecord rec;
  rec.SetWord(4, 44);
  ASSERT_EQ(TreeAdd(1, "<kept>", 5, rec), 0);
  ASSERT_EQ(TreeFind(1, "<kept>"), 5);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(TreeAdd(2, Key(i), i + 1), 0);
  ASSERT_EQ(TreeFind(2, Key(7)), 8);
  EXPECT_EQ(TreeInfo(1).Word(0), 5u);
  EXPECT_EQ(TreeInfo(1).Word(4), 44u);
  EXPECT_EQ(TreeInfo(2).Word(0), 8u);

  // A miss in slot 1, adds in slot 2 that split blocks, then the add of
  // the missing key in slot 1.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(TreeFind(1, Key(i)), 0);
    ASSERT_EQ(TreeAdd(2, Key(i + 1000), i + 1), 0);
    ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(TreeFind(1, Key(i)), i + 1);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(TreeFind(2, Key(i + 1000)), i + 1);

  // The same with both slots on one file: the miss's path is stale after
  // the other slot's add and must not be used.
  ASSERT_EQ(TreeNew2(3, Path("c.dat"), 4), 0);
  ASSERT_EQ(TreeOpen(4, Path("c.dat")), 0);
  for (int i = 0; i < 600; i += 2) {
    ASSERT_EQ(TreeFind(3, Key(i)), 0);
    ASSERT_EQ(TreeAdd(4, Key(i + 1), i + 2), 0);
    ASSERT_EQ(TreeAdd(3, Key(i), i + 1), 0);
  }
  for (int i = 0; i < 600; ++i) ASSERT_EQ(TreeFind(4, Key(i)), i + 1);
  ASSERT_EQ(TreeClose(3), 0);
  ASSERT_EQ(TreeClose(4), 0);
  EXPECT_TRUE(Clean(Path("a.dat")));
  EXPECT_TRUE(Clean(Path("b.dat")));
  EXPECT_TRUE(Clean(Path("c.dat")));
}

TEST_F(TreeTest, ReopenFindsEverything) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(TreeAdd(1, Key(i, 20 + i % 50), i + 1), 0);
  ASSERT_EQ(TreeClose(1), 0);
  ASSERT_EQ(TreeOpen(1, p), 0);
  EXPECT_EQ(TreeInfoLen(1), 16);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(TreeFind(1, Key(i, 20 + i % 50)), i + 1);
  TreeCheckReport rep;
  std::vector<std::string> keys;
  EXPECT_TRUE(TreeCheckFile(p, rep, [&](std::string_view k, const uint8_t*) { keys.emplace_back(k); }));
  EXPECT_EQ(rep.entries, 3000);
  EXPECT_GE(rep.depth, 3);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                             [](const std::string& a, const std::string& b) { return stricmp1(a, b) < 0; }));
}

TEST_F(TreeTest, AppendsStayBlockAlignedAfterAPartialBlock) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  ASSERT_EQ(TreeClose(1), 0);
  std::string s = ReadAll(p);
  size_t old_size = s.size();
  WriteAll(p, s + std::string(300, '\x5A'));  // a block cut short by a crash
  ASSERT_EQ(TreeOpen(1, p), 0);
  for (int i = 100; i < 200; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  s = ReadAll(p);
  EXPECT_EQ(s.size() % 1024, 0u);
  EXPECT_EQ(s.substr(old_size, 300), std::string(300, '\x5A'));  // never reused
  for (int i = 0; i < 200; ++i) ASSERT_EQ(TreeFind(1, Key(i)), i + 1);
  EXPECT_TRUE(Clean(p));
}

TEST_F(TreeTest, OffsetLimitRefusesGrowthAndAsksForARebuild) {
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  ASSERT_EQ(TreeClose(1), 0);
  // A file just below the limit (sparse: no disk space is used).
  ASSERT_EQ(truncate(p.c_str(), 999'990'000), 0);
  ASSERT_EQ(TreeOpen(1, p), 0);
  int refused = 0, added = 0;
  for (int i = 100; i < 400; ++i) {
    long r = TreeAdd(1, Key(i), i + 1);
    ASSERT_TRUE(r == 0 || r == 3) << r;
    (r == 0 ? added : refused)++;
    if (r == 0) {
      ASSERT_EQ(TreeFind(1, Key(i)), i + 1);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(added, 0);  // inserts that need no new block still work
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 999'999'488 + 1024);
  EXPECT_NE(Events().find("REBUILD"), std::string::npos);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(TreeFind(1, Key(i)), i + 1);
}

TEST_F(TreeTest, StartCreatesBothTreesAndStopClosesThem) {
  ASSERT_EQ(TreeStart(0), 0);
  EXPECT_TRUE(tree1_flag && tree5_flag);
  EXPECT_EQ(TreeInfoLen(1), 16);
  ASSERT_EQ(TreeAdd(1, "<kept@x>", 3), 0);
  EXPECT_EQ(TreeInfoLen(5), 4);
  EXPECT_EQ(TreeStop(), 0);
  EXPECT_FALSE(TreeIsOpen(1) || TreeIsOpen(5));
  EXPECT_EQ(Word(ReadAll(Path("msg-tree.dat")), 8), 16u);
  EXPECT_EQ(Word(ReadAll(Path("cantree.dat")), 8), 4u);
  ASSERT_EQ(TreeStart(1), 0);
  EXPECT_EQ(TreeFind(1, "<kept@x>"), 3);
  EXPECT_EQ(TreeStop(), 0);
}

TEST_F(TreeTest, StartNeverCreatesOverAFileItCannotOpen) {
  // A damaged index (short header) and a cancel tree that is a folder.
  WriteAll(Path("msg-tree.dat"), std::string(100, '\x01'));
  ASSERT_EQ(mkdir(Path("cantree.dat").c_str(), 0755), 0);
  EXPECT_EQ(TreeStart(0), -1);
  EXPECT_FALSE(tree1_flag);
  EXPECT_FALSE(tree5_flag);
  EXPECT_EQ(ReadAll(Path("msg-tree.dat")), std::string(100, '\x01'));
  EXPECT_NE(Events().find("Fatal Error: 1304"), std::string::npos);
  // The index alone failing still opens the cancel tree.
  ASSERT_EQ(rmdir(Path("cantree.dat").c_str()), 0);
  EXPECT_EQ(TreeStart(1), -1);
  EXPECT_TRUE(tree5_flag);
  TreeStop();
}

TEST_F(TreeTest, FailedWritesReturnFailureCodes) {
  // Stores into a mapping cannot fail this way: the unmapped path.
  WithoutMapping unmapped;
  std::string p = Path("t.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(TreeAdd(1, Key(i), i + 1), 0);
  std::string before = ReadAll(p);
  // Swap the tree's descriptor for a read-only one of the same file, as a
  // disk that refuses writes would: reads work, every write fails.
  int fd = -1;
  for (int d = 3; d < 1024 && fd < 0; ++d) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", d);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == p) fd = d;
  }
  ASSERT_GE(fd, 0);
  int ro = open(p.c_str(), O_RDONLY);
  ASSERT_EQ(dup2(ro, fd), fd);
  close(ro);
  EXPECT_EQ(TreeUpdate(1, Key(3), 5), 4);  // write-back of the leaf
  EXPECT_EQ(TreeUpdatePos(1, Key(3), 5, 8), 4);
  long r = 0;
  for (int i = 40; i < 80 && r == 0; ++i) r = TreeAdd(1, Key(i), i + 1);
  EXPECT_EQ(r, 3);  // leaf or split write
  EXPECT_EQ(ReadAll(p), before);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(TreeFind(1, Key(i)), i + 1);
  EXPECT_NE(Events().find("Fatal Error: 1310"), std::string::npos);
}

TEST_F(TreeTest, FileNameTreesAndSeqLists) {
  std::string p = FileTreePath(1, dir_, "", "alt.binaries.test", 3);
  EXPECT_EQ(p, dir_ + "/!files.dat");
  EXPECT_EQ(FileTreePath(0, "/x", "", "g", 1), dir_ + "/!files.dat");
  EXPECT_EQ(FileTreePath(2, "/x", "own.tree", "g", 1), dir_ + "/own.tree");
  EXPECT_EQ(FileTreePath(2, "/x", "c:\\trees\\own.dat", "g", 1), "c:/trees/own.dat");
  EXPECT_EQ(FileTreePath(7, "/x", "", "g", 1), dir_ + "/!files.dat");
  EXPECT_NE(Events().find("FileTreeName(g): Illegal value in flag grp[1].grp_ownfile: [7] - using default."),
            std::string::npos);
  EXPECT_EQ(FileSeqPath("/a.b/c"), "/a.b/c.seq");
  EXPECT_EQ(FileSeqPath("/a/!files.dat"), "/a/!files.seq");

  EXPECT_EQ(AddFileNameAt(p, "alt.binaries.test", "Holiday Pics.ZIP"), 0);
  EXPECT_EQ(AddFileNameAt(p, "alt.binaries.test", "holiday pics.zip"), 1);
  EXPECT_EQ(AddFileNameAt(p, "alt.binaries.test", "other.rar"), 0);
  EXPECT_FALSE(TreeIsOpen(4));
  std::string seq = ReadAll(dir_ + "/!files.seq");
  ASSERT_EQ(seq.rfind("N: Holiday Pics.ZIP\r\nG: alt.binaries.test\r\nD: 20", 0), 0u) << seq;
  EXPECT_NE(seq.find("\r\nN: other.rar\r\n"), std::string::npos);
  EXPECT_EQ(std::count(seq.begin(), seq.end(), '\n'), 6);
  ASSERT_EQ(TreeOpen(4, p), 0);
  EXPECT_EQ(TreeFind(4, "holiday pics.zip"), 1);
  TreeClose(4);
  // An existing file that is no tree is left alone.
  WriteAll(Path("bad.dat"), "junk");
  EXPECT_EQ(AddFileNameAt(Path("bad.dat"), "g", "x"), 5);
  EXPECT_EQ(ReadAll(Path("bad.dat")), "junk");
}
