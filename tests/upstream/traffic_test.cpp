// Traffic accounting in process: the second step, the rings, the volume
// files and the download limit.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "conn/slots.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "tests/support/start_folder.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/traffic.h"

namespace {

using testsupport::ReadAll;
using testsupport::StartFolder;
using testsupport::WriteAll;

// Every host slot is reset and marked free, sockets are cleared and the traffic pens are created.
// Tests that loop over cases call SetUp again to start each case from this state.
class Traffic : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int h = 0; h <= kHostLimit; ++h) ResetHost(h), host[h].mode = kHostFree;
    MAXHOST = 1;
    acthost_anz = 0;
    ResetAllSockets();
    CreateTrafficPens();
    flag_volstop = 0;
  }
  void TearDown() override {
    for (int h = 0; h <= kHostLimit; ++h) ResetHost(h), host[h].mode = kHostFree;
    MAXHOST = 1;
  }
  // A configured host as loading makes it.
  int Configured(const char* name, int file) {
    std::string ips = "UseNet-" + std::to_string(file);
    EXPECT_EQ(HostAdd(name, ips.c_str(), 119, "Usenet", kHostUsenet), 0);
    int n = LastHostAdded();
    host[n].ini = file;
    return n;
  }
  std::string VolumeDat() { return plat::PathIn(plat::Dir::Data, "volume.dat"); }
  StartFolder folder_{{plat::Dir::Data, plat::Dir::Hosts}};
};

TEST_F(Traffic, ASecondMovesSlotBytesIntoRingsHostsAndTotals) {
  int n = Configured("news.example.com", 1);
  struct Slot {
    int slot, host;
    long in, out;
  };
  // Slot 4 works for no host in the table: it counts only in the rings.
  const Slot slots[] = {{2, n, 1000, 10}, {3, n, 500, 0}, {4, 777, 7, 3}};
  // Slots 2 and 3 belong to host n: 1000 + 500 = 1500 in and 10 out. Slot 4 adds 7 in and 3 out
  // for host 777, so the ring totals are 1507 and 13.
  for (const Slot& s : slots) {
    cs[s.slot].sTrafin = s.in;
    cs[s.slot].sTrafout = s.out;
    cs[s.slot].as_servernumber = s.host;
  }
  TrafficSecond();
  EXPECT_EQ(traf_ctr, 2);
  EXPECT_EQ(traf[traf_ctr].traf_sumin, 1507);
  EXPECT_EQ(traf[traf_ctr].traf_sumout, 13);
  EXPECT_EQ(traf[traf_htr].traf_hrin, 1507);
  EXPECT_EQ(traf[traf_dtr].traf_dayout, 13);
  EXPECT_EQ(host[n].trafin[traf_ctr], 1500);
  EXPECT_EQ(host[n].trafout[traf_ctr], 10);
  EXPECT_EQ(host[n].volin, 1500.0);
  EXPECT_EQ(host[n].trafacti, 300);
  EXPECT_EQ(traf_changed, 1);
  for (const Slot& s : slots) EXPECT_EQ(cs[s.slot].sTrafin, 0);
  long in = 0, out = 0;
  // The host had traffic in only one of the last 5 seconds, so the rate over 5 seconds is that
  // second's 1500.
  HostRate(n, 5, in, out);
  EXPECT_EQ(in, 1500);
  // The next second starts empty; the totals stay.
  TrafficSecond();
  EXPECT_EQ(host[n].trafin[traf_ctr], 0);
  EXPECT_EQ(host[n].volin, 1500.0);
}

// The hour bucket moves on every 12 seconds and records its length in traf_hrt. The day bucket
// moves on every 300 seconds, and the seconds ring wraps back to index 1 after 300 steps.
TEST_F(Traffic, HourAndDayBucketsAdvanceByTheirLength) {
  for (int i = 0; i < 12; ++i) TrafficSecond();
  EXPECT_EQ(traf_htr, 2);
  EXPECT_EQ(traf[1].traf_hrt, 12);
  EXPECT_EQ(traf_dtr, 1);
  for (int i = 12; i < 300; ++i) TrafficSecond();
  EXPECT_EQ(traf_dtr, 2);
  EXPECT_EQ(traf[1].traf_dayt, 300);
  EXPECT_EQ(traf_ctr, 1);  // 300 seconds: the ring has come round
}

// One full turn is 300 seconds. With no traffic the file is never written. After a turn with 100
// bytes in, the line holds the totals with six decimals, the address text, the name and the port,
// and traf_changed is cleared again.
TEST_F(Traffic, AFullTurnSavesOnlyWhenSomethingChanged) {
  Configured("news.example.com", 1);
  for (int i = 0; i < 300; ++i) TrafficSecond();
  EXPECT_FALSE(plat::FileExists(VolumeDat()));  // no traffic: nothing rewritten
  cs[2].sTrafin = 100;
  // This relies on the host configured above landing in slot 1, since every slot was freed and
  // MAXHOST is 1.
  cs[2].as_servernumber = 1;
  for (int i = 0; i < 300; ++i) TrafficSecond();
  ASSERT_TRUE(plat::FileExists(VolumeDat()));
  EXPECT_EQ(ReadAll(VolumeDat()), "1,100.000000,0.000000,UseNet-1,news.example.com,119,1\r\n");
  EXPECT_EQ(traf_changed, 0);
}

TEST_F(Traffic, TotalsSurviveASaveAndARead) {
  // Commas, percent signs and line ends in names cannot add fields or lines.
  const char* names[] = {"news.example.com", "we,ird%name", "line\r\nbreak"};
  int ns[3];
  for (int i = 0; i < 3; ++i) {
    ns[i] = Configured(names[i], i + 1);
    // For i = 1 this gives 2097153.0 in and 84.5 out, the numbers in the expected line below.
    host[ns[i]].volin = 1048576.5 * (i + 1);
    host[ns[i]].volout = 42.25 * (i + 1);
  }
  // Numbers are written in the C locale whatever the process's locale is.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  ASSERT_EQ(VolumeSave(), 0);
  std::setlocale(LC_NUMERIC, saved.c_str());
  // The line break in the third name must not split its record, so three hosts give exactly three
  // lines. In the second name, the comma and percent sign are percent-encoded.
  EXPECT_EQ(plat::SplitLines(ReadAll(VolumeDat())).size(), 3u);
  EXPECT_NE(ReadAll(VolumeDat()).find("2,2097153.000000,84.500000,UseNet-2,we%2Cird%25name,119,2\r\n"),
            std::string::npos);
  // Totals are zeroed so that only VolumeRead can bring them back.
  for (int n : ns) host[n].volin = host[n].volout = 0;
  ASSERT_EQ(VolumeRead(), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host[ns[i]].volin, 1048576.5 * (i + 1)) << names[i];
    EXPECT_EQ(host[ns[i]].volout, 42.25 * (i + 1)) << names[i];
  }
}

TEST_F(Traffic, ReadingMatchesByNameThenByNumber) {
  int a = Configured("renamed.example.com", 1);
  int b = Configured("busy.example.com", 2);
  host[b].volin = 5;
  WriteAll(VolumeDat(),
           "1,100.000000,200.000000,UseNet-1,old.example.com\r\n"   // number 1, totals still zero: taken
           "2,300.000000,400.000000,UseNet-2,gone.example.com\r\n"  // number 2 has totals: dropped
           "7,1.0,2.0,x\r\n"                                        // three commas: skipped
           "9,9.000000,9.000000,UseNet-9,busy.example.com\r\n");    // name matches host 2
  ASSERT_EQ(VolumeRead(), 0);
  EXPECT_EQ(host[a].volin, 100.0);
  EXPECT_EQ(host[a].volout, 200.0);
  // Host b started with 5 in, so the line with number 2 is dropped, yet the line whose name
  // matches still sets b to 9.
  EXPECT_EQ(host[b].volin, 9.0);
  EXPECT_EQ(plat::RemoveFile(VolumeDat()), 0);
  // Without the file, reading reports -1.
  EXPECT_EQ(VolumeRead(), -1);
}

// The limit is in megabytes (ilimit × 1048576), and reaching it exactly counts. With flag_volstop
// set, reading the totals also disables the host with kDisableConfig. An ilimit of 0 never counts
// as reached, even at 1e12 bytes.
TEST_F(Traffic, TheDownloadLimitCountsAsReachedAtItsValue) {
  struct Case {
    int ilimit;
    double volin;
    long volstop;
    int want_disable;
  };
  const Case cases[] = {
      {100, 100.0 * 1048576, 0, 0},
      {100, 100.0 * 1048576, 1, kDisableConfig},
      {100, 100.0 * 1048576 - 1, 1, 0},
      {0, 1e12, 1, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    int n = Configured("news.example.com", 1);
    host[n].ilimit = c.ilimit;
    flag_volstop = c.volstop;
    WriteAll(VolumeDat(), "1," + std::to_string(c.volin) + ",0,UseNet-1,news.example.com\r\n");
    VolumeRead();
    EXPECT_EQ(host[n].disable, c.want_disable) << c.ilimit << " " << c.volin;
    // Disable is cleared so that VolumeExceeded has to set it again by itself.
    host[n].disable = 0;
    EXPECT_EQ(VolumeExceeded(n), c.ilimit > 0 && c.volin >= c.ilimit * 1048576.0 ? 1 : 0);
    EXPECT_EQ(host[n].disable, c.want_disable);
  }
}

// In a peer name, slashes, backslashes and spaces turn into underscores, and an empty name still
// gives a file name, as the cases show.
TEST_F(Traffic, PeerTotalsGoToASafelyNamedFileInTheHostFolder) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"peer.example.net", "Vol-peer.example.net.ini"},
      {"../../escape", "Vol-_.._.._escape.ini"},
      {"a/b\\c d", "Vol-a_b_c_d.ini"},
      {"", "Vol-_.ini"},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(HostAdd(c.name, "10.0.0.1", 119, "Orvalt", kHostPeer), 0);
    int n = LastHostAdded();
    host[n].volin = 1234;
    host[n].volout = 5;
    DeleteHostFromList(n);  // taking a peer out keeps its totals
    EXPECT_TRUE(plat::FileExists(plat::PathIn(plat::Dir::Hosts, c.file))) << c.name;
    // A re-added peer starts at zero, and only VolumeReadHost restores the saved totals.
    ASSERT_EQ(HostAdd(c.name, "10.0.0.1", 119, "Orvalt", kHostPeer), 0);
    n = LastHostAdded();
    EXPECT_EQ(host[n].volin, 0);
    EXPECT_EQ(VolumeReadHost(n), 0);
    EXPECT_EQ(host[n].volin, 1234) << c.name;
    EXPECT_EQ(host[n].volout, 5);
  }
  // Nothing was written outside the start folder's host folder.
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder_.path))
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(e.path().parent_path().string(), plat::DirPath(plat::Dir::Hosts)) << e.path();
    }
  // Four cases give four distinct files, so no two names collided.
  EXPECT_EQ(files, 4);
  // A configured host is read from volume.dat, not from its own file.
  int c = Configured("news.example.com", 1);
  EXPECT_EQ(VolumeReadHost(c), 1);
}

}  // namespace
