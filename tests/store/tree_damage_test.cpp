// Damaged tree files (tests/fixtures/tree, see make_fixtures.py there): each
// damage gives the failure code, never a crash, a loop or a write outside
// the file, and the checker names it.
#include <string>
#include <vector>

#include "store/tree_check.h"
#include "store/tree_format.h"
#include "tests/store/tree_test_util.h"

using namespace treetest;

namespace {

// Zero-padded to two digits, so "<k09@...>" sorts before "<k10@...>" and byte order follows the
// index; the fixture stores key i with value i + 1.
std::string FixtureKey(int i) {
  char k[32];
  snprintf(k, sizeof k, "<k%02d@example.com>", i);
  return k;
}

// Reads the fixture from the source tree; a missing file gives an empty string, which the damage
// loop rejects.
std::string Fixture(const std::string& name) {
  return ReadAll(std::string(ORVALT_SOURCE_DIR) + "/tests/fixtures/tree/" + name);
}

}  // namespace

// The undamaged fixture holds keys 0..29 with info length 16; an add of a new key must also leave
// it passing the checker.
TEST_F(TreeTest, GoodFixtureWrittenIndependentlyReads) {
  std::string p = Path("good.dat");
  WriteAll(p, Fixture("good.dat"));
  ASSERT_EQ(TreeOpen(1, p), 0);
  EXPECT_EQ(TreeInfoLen(1), 16);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(TreeFind(1, FixtureKey(i)), i + 1);
  EXPECT_EQ(TreeFind(1, "<k09z@example.com>"), 0);
  EXPECT_EQ(TreeAdd(1, "<k09z@example.com>", 5), 0);
  TreeCheckReport rep;
  EXPECT_TRUE(TreeCheckFile(p, rep));
}

TEST_F(TreeTest, DamagedFixturesGiveFailureCodes) {
  struct Case {
    const char* file;
    long open;                // TreeOpen result
    std::vector<int> probes;  // fixture keys whose search meets the damage
    std::vector<int> intact;  // keys still found
    const char* event;        // logged text
  } cases[] = {
      {"actlen-zero.dat", 0, {10, 15}, {0, 9, 25}, "Illegal actlength"},
      {"actlen-big.dat", 0, {12}, {3, 19, 29}, "Illegal actlength"},
      {"actlen-small.dat", 0, {12}, {3, 29}, "Defective block"},
      {"child-misaligned.dat", 0, {0, 5}, {9, 12, 29}, "Defective block"},
      {"child-past-end.dat", 0, {20, 29}, {0, 12}, "Defective block"},
      {"child-loop.dat", 0, {-1}, {10, 11, 0, 25}, "loops back"},
      {"key-unterminated.dat", 0, {18}, {0, 19, 25}, "without terminator"},
      {"truncated.dat", 0, {5, 12, 25}, {9, 19}, "Defective"},
      {"info-length-bad.dat", -1, {}, {}, "Fatal Error: 1304"},
      {"root-misaligned.dat", -1, {}, {}, "Fatal Error: 1304"},
      {"root-past-end.dat", -1, {}, {}, "Fatal Error: 1304"},
      {"header-short.dat", -1, {}, {}, "Fatal Error: 1304"},
  };
  // Each case writes its fixture to a fresh path and clears the events, so the expected text must
  // come from this file alone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string p = Path(c.file);
    std::string data = Fixture(c.file);
    ASSERT_FALSE(data.empty());
    WriteAll(p, data);
    Events().clear();
    // Damage in the header fails the open itself (-1); damage further down lets the open succeed
    // and shows only on the searches that reach it.
    ASSERT_EQ(TreeOpen(1, p), c.open);
    for (int k : c.probes) {
      // -1 stands for a key between k09 and k10: its search follows the
      // first child of the second leaf.
      std::string key = k < 0 ? "<k09z@example.com>" : FixtureKey(k);
      EXPECT_EQ(TreeFind(1, key), -1) << key;
      // Appending "+" makes a new key that sorts just after the probed one (a prefix sorts first),
      // so the add's search meets the same damage: add gives 2, and both updates give 3.
      EXPECT_EQ(TreeAdd(1, key + "+", 1), 2) << key;
      EXPECT_EQ(TreeUpdate(1, key, 1), 3) << key;
      EXPECT_EQ(TreeUpdatePos(1, key, 1, 8), 3) << key;
    }
    for (int k : c.intact) EXPECT_EQ(TreeFind(1, FixtureKey(k)), k + 1) << k;
    EXPECT_NE(Events().find(c.event), std::string::npos) << Events();
    // A slot is only closed after a successful open.
    if (c.open == 0) {
      EXPECT_EQ(TreeClose(1), 0);
    }
    // Nothing was written to the damaged file.
    EXPECT_EQ(ReadAll(p), data);
    TreeCheckReport rep;
    // The checker must reject every damaged fixture and give at least one error text.
    EXPECT_FALSE(TreeCheckFile(p, rep));
    EXPECT_FALSE(rep.errors.empty());
  }
}

TEST_F(TreeTest, PathDeeperThanNinetyLevelsIsDefective) {
  // A chain of blocks that hold only a trailing child.
  const int levels = 95;
  std::string f(size_t(1024 * (levels + 1)), '\0');
  PutWord(f, 0, 1024);
  PutWord(f, 4, 1024);
  PutWord(f, 8, 4);
  for (int i = 1; i <= levels; ++i) {
    size_t at = size_t(1024 * i);
    PutWord(f, at, 8);
    PutWord(f, at + 4, i < levels ? uint32_t(1024 * (i + 1)) : 0);
  }
  std::string p = Path("deep.dat");
  WriteAll(p, f);
  ASSERT_EQ(TreeOpen(1, p), 0);
  EXPECT_EQ(TreeFind(1, "<x>"), -1);
  EXPECT_NE(Events().find("TreeFind2(1): Too many iterations (>90: tree defective)"), std::string::npos);
  EXPECT_EQ(TreeAdd(1, "<x>", 1), 2);
  // The refused add must leave the file byte for byte as written.
  EXPECT_EQ(ReadAll(p), f);
}

TEST_F(TreeTest, NonRootBlockWithZeroLengthLogsTheSpecifiedText) {
  std::string p = Path("z.dat");
  WriteAll(p, Fixture("actlen-zero.dat"));
  ASSERT_EQ(TreeOpen(1, p), 0);
  EXPECT_EQ(TreeFind(1, FixtureKey(12)), -1);
  // Block $c00 is offset 3072; the logged text gives the block, its length in decimal and hex, and
  // the stack depth on the next line.
  EXPECT_NE(Events().find("\r\n TreeFind(1): Illegal actlength of block ($c00): 0 ($0)"), std::string::npos)
      << Events();
  EXPECT_NE(Events().find("\r\n stkptr: 1"), std::string::npos);
}

TEST_F(TreeTest, CheckerToolReportsEachFile) {
  std::string good = Path("good.dat"), bad = Path("loop.dat");
  WriteAll(good, Fixture("good.dat"));
  WriteAll(bad, Fixture("child-loop.dat"));
  std::string out_path = Path("out.txt");
  FILE* out = fopen(out_path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::string a0 = "treecheck";
  std::vector<char*> argv{a0.data(), good.data()};
  // The tool's result is 0 when every named file is sound and 1 once any is defective; the second
  // call checks the good file again, plus the loop.
  EXPECT_EQ(TreeCheckTool(2, argv.data(), out), 0);
  argv.push_back(bad.data());
  EXPECT_EQ(TreeCheckTool(3, argv.data(), out), 1);
  fclose(out);
  std::string text = ReadAll(out_path);
  // 5120 bytes is the 1024-byte header block plus 4 tree blocks holding the 30 keys.
  EXPECT_NE(text.find(good + ": ok, info length 16, 5120 bytes, 4 blocks, 30 entries, 510 key bytes, depth 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(bad + ": DEFECTIVE"), std::string::npos);
  EXPECT_NE(text.find("error: block $400: reached twice"), std::string::npos) << text;
}
