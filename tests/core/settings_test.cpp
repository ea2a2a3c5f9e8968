// Settings: clamps and dependent defaults, address texts, file types.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/start_folder.h"

namespace {

// A start folder with no settings file named on the command line.
struct StartDir : testsupport::StartFolder {
  // Clearing cmdline_ini makes ReadDefaultSettings use orvalt.ini in the start folder, which Ini
  // writes. Events returns the event side log, where the settings code reports faults.
  StartDir() { cmdline_ini.clear(); }
  void Ini(const std::string& text) { plat::WriteFileAtomic(path + "/orvalt.ini", text); }
  std::string Events() {
    std::string t;
    plat::ReadFile(path + "/!event.log", t);
    return t;
  }
};

// Ports of 0 or 70000 fall back to 119, while 65535 stays. share_max is held between 1 and 20.
// send_bytes has a floor of 128 and is cut to share_speed when larger, 5000 to 3000.
// suck_back_timer is capped at 3600, and a negative suck_again_timer becomes 0. fAutoDecode with
// only a source path is turned off, and fAutoBag and fUpdateHosts set alone end as 0. A non-number
// reads as 0, while an empty value keeps the default 300.
TEST(Settings, ClampsAndDependentDefaults) {
  struct Case {
    const char* ini;
    long* var;
    long expect;
  } cases[] = {
      {"[server]\r\nportNntp=0\r\n", &portNntp, 119},
      {"[server]\r\nportNntp=70000\r\n", &portNntp, 119},
      {"[server]\r\nportNntp=65535\r\n", &portNntp, 65535},
      {"[server]\r\nMyNNTP=0\r\n", &MyNNTP, 0},
      {"[server]\r\nMyNNTP=1119\r\n", &MyNNTP, 1119},
      {"[server]\r\nshare_max=50\r\n", &share_max, 20},
      {"[server]\r\nshare_max=0\r\n", &share_max, 1},
      {"[server]\r\nsend_bytes=50\r\n", &send_bytes, 128},
      {"[server]\r\nsend_bytes=5000\r\nshare_speed=3000\r\n", &send_bytes, 3000},
      {"[server]\r\nsuck_back_timer=99999\r\n", &suck_back_timer, 3600},
      {"[server]\r\nsuck_again_timer=-5\r\n", &suck_again_timer, 0},
      {"[server]\r\nfAutoDecode=1\r\nad_srcpath=a\r\n", &fAutoDecode, 0},
      {"[server]\r\nfAutoBag=1\r\n", &fAutoBag, 0},
      {"[server]\r\nfUpdateHosts=1\r\n", &fUpdateHosts, 0},
      {"[server]\r\ntimer_inact=abc\r\n", &timer_inact, 0},
      {"[server]\r\ntimer_inact=\r\n", &timer_inact, 300},
  };
  // Each case gets a fresh start folder holding only its own settings. ReadDefaultSettings must
  // find the file before InitServerParameters sets the server values.
  for (const auto& c : cases) {
    StartDir d;
    d.Ini(c.ini);
    ASSERT_TRUE(ReadDefaultSettings());
    InitServerParameters();
    // The ini text goes with a failure so the failing case can be told apart.
    EXPECT_EQ(*c.var, c.expect) << c.ini;
  }
}

// With a source path but neither of the other two paths, each missing key gets its own line in the
// event log.
TEST(Settings, MissingDependenciesAreReported) {
  StartDir d;
  d.Ini("[server]\r\nfAutoDecode=1\r\nad_srcpath=a\r\n");
  ASSERT_TRUE(ReadDefaultSettings());
  InitServerParameters();
  EXPECT_NE(d.Events().find("missing: ad_donpath= \r\n"), std::string::npos);
  EXPECT_NE(d.Events().find("missing: ad_despath= \r\n"), std::string::npos);
}

TEST(Settings, TextsAndFallbacks) {
  StartDir d;
  d.Ini(
      "[server]\r\nonline_ignore=1.2.3.4,5.6.7.8\r\nwatchanswer=default\r\nsubnet_ip=192.168.1.0\r\n"
      "MyCommunity=" +
      std::string(300, 'c') + "\r\n");
  ASSERT_TRUE(ReadDefaultSettings());
  InitServerParameters();
  // The list is stored with a comma added at both ends, and "default" in watchanswer is replaced
  // by "@>". The subnet is kept in IpsToIp's number form, a 300-character community falls back to
  // the default name, and an unset reader string takes "N".
  EXPECT_STREQ(online_ignore, ",1.2.3.4,5.6.7.8,");
  EXPECT_STREQ(watchanswer, "@>");
  EXPECT_EQ(subnet_ip, IpsToIp("192.168.1.0"));
  EXPECT_STREQ(MyCommunity, "Orvalt") << "a value over 254 characters is not usable";
  EXPECT_STREQ(access_readerstring, "N");
}

TEST(Settings, CommandLineFileOverridesDefaultSection) {
  StartDir d;
  // The start folder's file sets datadir and mdelay. The file named on the command line overrides
  // mdelay from its own [default] section, while datadir still comes from the start folder's file
  // and [server] is read from the named file.
  d.Ini("[default]\r\ndatadir=d1\r\nmdelay=5\r\n");
  plat::WriteFileAtomic(d.path + "/other.ini", "[default]\r\nmdelay=7\r\n[server]\r\nMyNNTP=2000\r\n");
  cmdline_ini = "other.ini";
  ASSERT_TRUE(ReadDefaultSettings());
  InitServerParameters();
  EXPECT_EQ(mdelay, 7);
  EXPECT_EQ(plat::DirPath(plat::Dir::Data), d.path + "/d1");
  EXPECT_EQ(MyNNTP, 2000) << "the other settings come from the file the server was started with";
  // Cleared again so later tests see no command-line file. If an ASSERT stops the test first, the
  // next StartDir clears it anyway.
  cmdline_ini.clear();
}

TEST(Settings, NoSettingsFile) {
  StartDir d;
  // Without orvalt.ini and with no command-line file, ReadDefaultSettings reports failure.
  EXPECT_FALSE(ReadDefaultSettings());
}

TEST(Settings, WppSRefusesLongValues) {
  StartDir d;
  d.Ini("[server]\r\n");
  // Only SetIniFile runs before the writes and reads here, not ReadDefaultSettings.
  SetIniFile();
  // A 201-character value is refused with -1 and an event line; the short value "ok" is then
  // accepted with 0.
  EXPECT_EQ(WppS("server", "k", std::string(201, 'v').c_str()), -1);
  EXPECT_NE(d.Events().find("WppS: Value too long:\r\n"), std::string::npos);
  EXPECT_EQ(WppS("server", "k", "ok"), 0);
  char out[256];
  // GppS copies a found value into out and returns non-null. For a missing key it copies the
  // default and returns nullptr, while Gppl just returns its default.
  EXPECT_NE(GppS("server", "k", "", out), nullptr);
  EXPECT_STREQ(out, "ok");
  EXPECT_EQ(GppS("server", "nokey", "dflt", out), nullptr);
  EXPECT_STREQ(out, "dflt");
  EXPECT_EQ(Gppl("server", "nokey", 42), 42);
}

TEST(Address, IpsToIp) {
  StartDir d;
  EXPECT_EQ(IpsToIp("1.2.3.4"), 0x04030201u);
  EXPECT_EQ(IpsToIp("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(IpsToIp(nullptr), 0u);
  // A failing text gives 0 and writes a reason to the event log: an octet over 255, or fewer than
  // three dots.
  EXPECT_EQ(IpsToIp("1.2.3.300"), 0u);
  EXPECT_NE(d.Events().find("Any number is higer than 255 (forbidden) !"), std::string::npos);
  EXPECT_EQ(IpsToIp("1.2.3"), 0u);
  EXPECT_NE(d.Events().find("Any of three necessary dots not found !"), std::string::npos);
  // IpToIps reverses the byte order, so the round trip returns the same text.
  EXPECT_STREQ(IpToIps(0x04030201u), "1.2.3.4");
  EXPECT_STREQ(IpToIps(IpsToIp("10.0.0.255")), "10.0.0.255");
}

TEST(FileTypes, IsPictureAndExtensions) {
  StartDir d;
  // An empty settings file still counts as present, so ReadDefaultSettings succeeds.
  d.Ini("");
  ASSERT_TRUE(ReadDefaultSettings());
  // In filetype.txt, "-XyZ" marks xyz as excluded and ".MiXed" adds a type. Both are matched
  // without regard to case, and the ";" line and blank line add nothing.
  plat::WriteFileAtomic(d.path + "/data/filetype.txt", "; comment\r\n\r\n-XyZ\r\n.MiXed\r\n");
  ReadFileTypes();
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"holiday.JPG", ".jpg"}, {"noext", nullptr},     {"archive.rar", ".ra"}, {"x.r07", ".r07"},
      {"a.mixed", ".mixed"},   {"song .mp3", nullptr}, {".jpg", ".jpg"},
  };
  for (const auto& c : cases) {
    // IsPicture returns the type text in lower case, or nullptr when no type matches. A name that
    // is only an extension still counts.
    const char* t = IsPicture(c.name);
    if (c.type)
      EXPECT_STREQ(t, c.type) << c.name;
    else
      EXPECT_EQ(t, nullptr) << c.name;
  }
  EXPECT_TRUE(IsExcludedType("run.xyz"));
  // .exe is excluded though filetype.txt does not name it, and matching ignores case.
  EXPECT_TRUE(IsExcludedType("RUN.EXE"));
  EXPECT_FALSE(IsExcludedType("a.txt"));
  EXPECT_EQ(IsPicture("anything-at-all"), nullptr) << "a blank line in filetype.txt adds no type";
}

TEST(RootFlags, HeaderLines) {
  StartDir d;
  d.Ini("[root]\r\nheaderlines=4\r\nhd1=X-Ok: yes\r\nhd2=NoColon\r\nhd3=: x\r\nhd4=Organization: home\r\n");
  ASSERT_TRUE(ReadDefaultSettings());
  // headerlines=4 makes ReadRootFlags read hd1 to hd4. A line without colon space, or shorter than
  // four characters, is dropped with its number in the event log; the rest keep their order.
  ReadRootFlags();
  EXPECT_EQ(root_headers, (std::vector<std::string>{"X-Ok: yes", "Organization: home"}));
  EXPECT_NE(d.Events().find("Illegal root-header-line#2 (colon space missing): NoColon"), std::string::npos);
  EXPECT_NE(d.Events().find("Illegal root-header-line#3 (shorter than 4 chars): : x"), std::string::npos);
}

}  // namespace
