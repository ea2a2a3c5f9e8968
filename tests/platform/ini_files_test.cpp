// INI engine and file services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/ini.h"
#include "tests/support/start_folder.h"

namespace {

using TempDir = testsupport::TempFolder;

// Each case looks up one key and, when it is found, compares the value. The table shows that
// section and key names match without regard to case and that the first matching key in a section
// wins, so Port=119 hides port=999. Spaces around the value are trimmed, surrounding quotes are
// dropped, and a 300-character value comes back whole. A second [SERVER] header further down is
// still searched, which is how "late" is found.
TEST(Ini, ReadTable) {
  TempDir d;
  std::string f = d / "a.ini";
  // CRLF lines and LF-only lines are mixed in one file, so the reader has to accept both line
  // ends.
  ASSERT_TRUE(plat::WriteFileAtomic(f,
                                    "; comment\r\n"
                                    "[Server]\r\n"
                                    "  Port = 119  \r\n"
                                    "port=999\r\n"  // first match wins
                                    "empty=\r\n"
                                    "quoted=\"a b\"\r\n"
                                    "long=" +
                                        std::string(300, 'x') +
                                        "\r\n"
                                        "[other]\n"  // LF line ends are read as well
                                        "port=5\n"
                                        "[SERVER]\r\n"
                                        "late=1\r\n"));
  // When found is false, value is never compared, so it is left empty.
  struct Case {
    const char *section, *key;
    bool found;
    std::string value;
  } cases[] = {
      {"server", "port", true, "119"},
      {"SERVER", "PORT", true, "119"},
      {"other", "port", true, "5"},
      {"server", "empty", true, ""},
      {"server", "quoted", true, "a b"},
      {"server", "missing", false, ""},
      {"nosuch", "port", false, ""},
      {"server", "late", true, "1"},
      {"server", "long", true, std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    std::string v;
    // The section/key pair is added to the message so a failure names its case.
    EXPECT_EQ(plat::IniRead(f, c.section, c.key, v), c.found) << c.section << "/" << c.key;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.section << "/" << c.key;
    }
  }
  std::string v;
  // A file that does not exist reads as "not found", the same as a missing key.
  EXPECT_FALSE(plat::IniRead(d / "none.ini", "server", "port", v));
}

// Writes are matched the way reads are, so "SERVER"/"Port" replaces port=1, and the key is written
// as spelled in the call. A new key goes to the end of its section, after "unknown line" and
// before [x]. A new section goes to the end of the file. A null value deletes the key. The whole
// file comes back with CRLF line ends, and the comment and unknown lines are kept.
TEST(Ini, WriteKeepsOtherLinesAndUsesCrLf) {
  TempDir d;
  std::string f = d / "b.ini";
  ASSERT_TRUE(plat::WriteFileAtomic(f, "; keep me\n[server]\nport=1\nunknown line\n[x]\ny=2\n"));
  ASSERT_TRUE(plat::IniWrite(f, "SERVER", "Port", "2"));
  ASSERT_TRUE(plat::IniWrite(f, "server", "new", "3"));
  ASSERT_TRUE(plat::IniWrite(f, "fresh", "k", "v"));
  ASSERT_TRUE(plat::IniWrite(f, "x", "y", nullptr));  // removes the key
  std::string text;
  ASSERT_TRUE(plat::ReadFile(f, text));
  EXPECT_EQ(text, "; keep me\r\n[server]\r\nPort=2\r\nunknown line\r\nnew=3\r\n[x]\r\n\r\n[fresh]\r\nk=v\r\n");
}

// The 0600 given on the first write sets the mode of the new file. A later write without a mode
// must not widen it.
TEST(Ini, PasswordFilesStayPrivate) {
  TempDir d;
  std::string f = d / "p.ini";
  ASSERT_TRUE(plat::IniWrite(f, "feed", "pass", "secret", 0600));
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode and keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(plat::IniWrite(f, "feed", "user", "u"));  // a rewrite keeps the mode
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A move onto an existing name returns nonzero and leaves the target's contents ("B") as they
// were. A move to a free name returns 0 and the source is gone afterwards.
TEST(Files, MoveNeverReplaces) {
  TempDir d;
  ASSERT_TRUE(plat::WriteFileAtomic(d / "a", "A"));
  ASSERT_TRUE(plat::WriteFileAtomic(d / "b", "B"));
  EXPECT_NE(plat::MoveNoReplace(d / "a", d / "b"), 0);
  std::string t;
  ASSERT_TRUE(plat::ReadFile(d / "b", t));
  EXPECT_EQ(t, "B");
  EXPECT_EQ(plat::MoveNoReplace(d / "a", d / "c"), 0);
  EXPECT_FALSE(plat::FileExists(d / "a"));
}

// The pattern matches without regard to case, so LOG3.txt and log10.TXT are included. The order
// compares digit runs as numbers (2 before 10) but compares letters by their case, which puts
// "LOG3" ahead of "log1". By default directories are listed along with files. Files returns the 4
// files, and Dirs with "*" returns only the log4.txt directory.
TEST(Files, ScanSortsNumericallyAndMatchesWithoutCase) {
  TempDir d;
  for (const char* n : {"log10.TXT", "log2.txt", "log1.txt", "other.dat", "LOG3.txt"})
    ASSERT_TRUE(plat::WriteFileAtomic(d / n, ""));
  plat::MakeDir(d / "log4.txt");
  EXPECT_EQ(plat::ScanDir(d.path, "log*.txt"),
            (std::vector<std::string>{"LOG3.txt", "log1.txt", "log2.txt", "log4.txt", "log10.TXT"}));
  EXPECT_EQ(plat::ScanDir(d.path, "log*.txt", plat::ScanKind::Files).size(), 4u);
  EXPECT_EQ(plat::ScanDir(d.path, "*", plat::ScanKind::Dirs), (std::vector<std::string>{"log4.txt"}));
  // "?" takes exactly one character and "*" takes the rest, without regard to case. The second
  // check shows the whole name must be used up, so "abcd" does not match "a?c".
  EXPECT_TRUE(plat::WildMatch("a?c*", "ABCdef"));
  EXPECT_FALSE(plat::WildMatch("a?c", "abcd"));
}

TEST(Files, SplitLinesAcceptsBothLineEnds) {
  // A last line with no line end is still returned.
  EXPECT_EQ(plat::SplitLines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  // One trailing line end adds no empty entry, but a blank line before it does.
  EXPECT_EQ(plat::SplitLines("a\r\n\r\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(plat::SplitLines("").empty());
}

}  // namespace

// State files rewritten in place end up holding exactly the last text, when
// it grows and when it shrinks, whether opened per write or kept open; the
// head reader gives the first bytes and the whole size.
TEST(Files, StateFilesHoldExactlyTheLastText) {
  TempDir d;
  plat::StateFile kept;
  // Each text in turn is longer ("9" to "10"), then shorter ("10" to "1"), then empty. Any stale
  // bytes left past the new end would show up in the compare.
  const char* texts[] = {"9=last used number\r\n", "10=last used number\r\n", "1=last used number\r\n", ""};
  for (const char* t : texts) {
    ASSERT_TRUE(plat::OverwriteFile(d / "once", t));
    ASSERT_TRUE(kept.Write(d / "kept", t));
    std::string a, b;
    ASSERT_TRUE(plat::ReadFile(d / "once", a));
    ASSERT_TRUE(plat::ReadFile(d / "kept", b));
    EXPECT_EQ(a, t);
    EXPECT_EQ(b, t);
  }
  // OverwriteFile rejects 5000 bytes, though 3000 bytes are accepted further down.
  EXPECT_FALSE(plat::OverwriteFile(d / "once", std::string(5000, 'x')));
  kept.Close();
  ASSERT_TRUE(plat::OverwriteFile(d / "kept", "abcdef"));
  // After Close, the file was rewritten to "abcdef" by another call. Reading back "xy" shows that
  // the reopened StateFile cut the file to the new length.
  ASSERT_TRUE(kept.Write(d / "kept", "xy"));  // reopened: measures the file afresh
  std::string head;
  int64_t size = 0;
  // With a limit larger than the file, the head holds the whole file.
  ASSERT_TRUE(plat::ReadHead(d / "kept", 8192, head, size));
  EXPECT_EQ(head, "xy");
  ASSERT_TRUE(plat::OverwriteFile(d / "big", std::string(3000, 'b')));
  // With a 100-byte limit, the head holds only 100 bytes while size still reports all 3000.
  ASSERT_TRUE(plat::ReadHead(d / "big", 100, head, size));
  EXPECT_EQ(head, std::string(100, 'b'));
  EXPECT_EQ(size, 3000);
  EXPECT_FALSE(plat::ReadHead(d / "missing", 100, head, size));
}
