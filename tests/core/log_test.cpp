// Logging: rotation and archives, side-log format, counters, masking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/start_folder.h"

namespace {

// A start folder with the data and log folders made. Archives lists the rotated logs named
// log*.txt in the log folder. Read returns a file relative to the start folder, or an empty text
// when it cannot be read.
struct LogDir : testsupport::StartFolder {
  LogDir() : StartFolder({plat::Dir::Data, plat::Dir::Log}) {}
  std::vector<std::string> Archives() { return plat::ScanDir(plat::DirPath(plat::Dir::Log), "log*.txt"); }
  std::string Read(const std::string& rel) {
    std::string t;
    plat::ReadFile(path + "/" + rel, t);
    return t;
  }
};

TEST(Log, RotationKeepsTheConfiguredNumberOfArchives) {
  LogDir d;
  // The limits are globals shared by every test, so they are saved here and put back at the end. A
  // failed EXPECT does not return early, so the restore still runs.
  long saved_size = max_logsize, saved_files = max_logfiles;
  max_logsize = 100;
  max_logfiles = 3;
  LogStart();
  // Each line is 120 letters plus CR LF, 122 bytes, which is over the 100-byte limit. So every
  // print starts a new log: ten rotations, then the stop archives the last log.
  for (int i = 0; i < 10; ++i) print("%s\r\n", std::string(120, char('a' + i)).c_str());
  LogStop();
  auto archives = d.Archives();
  // Only max_logfiles archives remain, the three highest numbers: 00009, 00010 and 00011.
  EXPECT_EQ(archives.size(), 3u);
  EXPECT_EQ(archives.back(), "log00011.txt");  // 10 rotations and the final stop
  std::string newest_rotated = d.Read("log/log00010.txt");
  // An archive made by rotation begins with the rotation stamp at offset 0.
  EXPECT_EQ(newest_rotated.rfind("Log rotated at: ", 0), 0u) << newest_rotated;

  // Numbering continues after a restart.
  LogStart();
  print("again\r\n");
  LogStop();
  // The counter is kept across runs, so the new start goes on from 11 to 12 and the oldest of four
  // is dropped again.
  EXPECT_EQ(d.Archives().back(), "log00012.txt");
  EXPECT_EQ(d.Archives().size(), 3u);
  max_logsize = saved_size;
  max_logfiles = saved_files;
}

TEST(Log, LeftoverRunningLogIsArchivedAsExtended) {
  LogDir d;
  // A log.tmp left in the start folder stands for the running log of a run that did not stop.
  // LogStart archives it under the next number with the "extended" marker line added.
  plat::WriteFileAtomic(d.path + "/log.tmp", "crashed run\r\n");
  LogStart();
  LogStop();
  std::string first = d.Read("log/log00001.txt");
  EXPECT_EQ(first, "crashed run\r\n\r\n######################### Logfile extended\r\n");
}

TEST(Log, WrapAroundDeletesTheOldestArchive) {
  LogDir d;
  long saved = max_logfiles;
  max_logfiles = 10;
  // Mode 2 sets the log counter to 4, so the stop archives as 5. With ten kept, the archive ten
  // below is 5 - 10 wrapped round to 99995, and that one is deleted.
  CreateNumber(plat::DirPath(plat::Dir::Data), "!logctr.txt", 2, 4);
  plat::WriteFileAtomic(plat::PathIn(plat::Dir::Log, "log99995.txt"), "old");
  LogStart();
  LogStop();
  EXPECT_FALSE(plat::FileExists(plat::PathIn(plat::Dir::Log, "log99995.txt")));
  EXPECT_TRUE(plat::FileExists(plat::PathIn(plat::Dir::Log, "log00005.txt")));
  max_logfiles = saved;
}

TEST(Log, SideLogLineFormat) {
  LogDir d;
  // There is no LogStart: the side logs are written without the main log running. Each line starts
  // with a 19-character stamp, day.month.year hours:minutes:seconds, then a colon and the text.
  eprint("event %d\r\n", 1);
  wprint("warn\r\n");
  conprint("conn\r\n");
  std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:event 1\r\n)");
  EXPECT_TRUE(std::regex_match(d.Read("!event.log"), line)) << d.Read("!event.log");
  EXPECT_TRUE(std::regex_match(d.Read("!warning.log"), std::regex(R"(.{19}:warn\r\n)")));
  EXPECT_TRUE(std::regex_match(d.Read("!connect.log"), std::regex(R"(.{19}:conn\r\n)")));
  // Writing to these logs leaves bits 1 and 2 of error_active set.
  EXPECT_TRUE(error_active & 1);
  EXPECT_TRUE(error_active & 2);
}

TEST(Log, FormatBufferIsBoundedAndNetworkTextIsNoFormat) {
  LogDir d;
  LogStart();
  std::string big(20000, 'x');
  // These 20000 characters have no line end. The expected archive keeps only the first 9999, and
  // the next print is still written whole after them.
  print("%s", big.c_str());
  print("%s\r\n", "%s%s%n");  // network text passed as an argument is printed as is
  LogStop();
  std::string t = d.Read("log/" + d.Archives().back());
  EXPECT_EQ(t, std::string(9999, 'x') + "%s%s%n\r\n");
}

TEST(Log, SecretsAreMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AUTHINFO PASS hunter2\r\n", "AUTHINFO PASS *****\r\n"},
      {"authinfo pass x y\r\n", "authinfo pass *****\r\n"},
      {"pass=geheim\r\n", "pass=*****\r\n"},
      {"bypass=1\r\n", "bypass=1\r\n"},
      {"AUTHINFO USER bob\r\n", "AUTHINFO USER bob\r\n"},
  };
  // Masking ignores case and turns everything after "pass " or "pass=" up to the line end into
  // five stars, keeping CR LF. "bypass=" and the user line are left alone. The loop copies each
  // case, so MaskSecrets edits the copy.
  for (auto c : cases) {
    MaskSecrets(c.in);
    EXPECT_EQ(c.in, c.out);
  }
  LogDir d;
  LogStart();
  // The same masking applies to text printed into the main log when the text is passed as an
  // argument.
  print("(%d) <- %s", 3, "authinfo pass topsecret\r\n");
  LogStop();
  EXPECT_EQ(d.Read("log/" + d.Archives().back()).find("topsecret"), std::string::npos);
}

TEST(Log, OutsideTextIsEscaped) {
  // The third input is built with an explicit length of 8 so its NUL byte is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain\ttext", "plain\ttext"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("a\0b\r\nc\x7f\xe9", 8), "a\\x00b\\x0d\\x0ac\\x7f\xe9"},
  };
  // Control bytes other than tab, and DEL, become \x with two lowercase hex digits. Bytes from
  // 0x80 up pass unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(LogText(in), out);
}

TEST(Counter, ModesAndDefects) {
  LogDir d;
  std::string dir = plat::DirPath(plat::Dir::Data);
  EXPECT_EQ(CreateNumber(dir, "!c.txt", 1, 0), 0);
  EXPECT_EQ(CreateNumber(dir, "!c.txt", 0, 0), 1);
  EXPECT_EQ(CreateNumber(dir, "!c.txt", 0, 0), 2);
  EXPECT_EQ(CreateNumber(dir, "!c.txt", 2, 41), 41);
  EXPECT_EQ(CreateNumber(dir, "!c.txt", 0, 0), 42);
  EXPECT_EQ(d.Read("data/!c.txt"), "42=last used number\r\n");
  plat::WriteFileAtomic(dir + "/!empty.txt", "");
  EXPECT_EQ(CreateNumber(dir, "!empty.txt", 0, 0), -1);
  EXPECT_NE(d.Read("!event.log").find("Number-file defective"), std::string::npos);
}

TEST(Clock, NetDateAndDurations) {
  // TZ is changed for the whole process, and tzset makes the time functions see it. Unsetting it
  // at the end gives later tests the system zone back.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(NetDateOf(1772701443), "05 Mar 2026 09:04:03 -0000");
  setenv("TZ", "CET-1", 1);
  tzset();
  // One hour earlier, in a zone one hour east, gives the same clock text; only the offset changes,
  // from -0000 to +0100.
  EXPECT_EQ(NetDateOf(1772701443 - 3600), "05 Mar 2026 09:04:03 +0100");
  unsetenv("TZ");
  tzset();
  // Under a minute shows seconds. 61 shows minutes:seconds as 1:01, and 3660 shows hours:minutes,
  // also 1:01.
  EXPECT_STREQ(FormatTime(59), "59 sec");
  EXPECT_STREQ(FormatTime(61), "1:01 min");
  EXPECT_STREQ(FormatTime(3660), "1:01 hours");
}

}  // namespace
