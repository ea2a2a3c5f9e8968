// The host table in process: loading the "multi" files, adding and taking
// out hosts, the farm limit, giving up, the user's switch and the editor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "conn/slots.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "tests/support/start_folder.h"
#include "tests/upstream/host_table.h"
#include "upstream/sessions/hosts.h"

namespace {

using testsupport::ReadAll;
using testsupport::StartFolder;
using testsupport::WriteAll;

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is emptied before and after each test, since hosts live in globals shared by every
    // test.
    ClearHostTable();
    portNntp = 119;
    flag_maxhost = 0;
    flag_volstop = 0;
  }
  void TearDown() override { ClearHostTable(); }
  // Writes multiN.ini in the Jobs folder under a "[default]" section, the form LoadUsenetHosts
  // reads.
  void Multi(int n, const std::string& body) {
    WriteAll(plat::PathIn(plat::Dir::Jobs, "multi" + std::to_string(n) + ".ini"), "[default]\r\n" + body);
  }
  // Scans only up to MAXHOST, skips free entries and matches the name exactly; 0 means no match.
  int Find(const std::string& name) {
    for (int n = 1; n <= MAXHOST; ++n)
      if (host[n].mode != kHostFree && host[n].name == name) return n;
    return 0;
  }
  StartFolder folder_{{plat::Dir::Jobs, plat::Dir::Data, plat::Dir::Hosts}};
};

TEST_F(Hosts, LoadingTakesEachUsableFileAndSkipsTheRest) {
  // File 1 asks for auth but gives no password, and file 5 has no server, so three of the five
  // files load.
  Multi(1, "server=secret.example.com\r\nauth=1\r\nuser=me\r\n");  // no password: skipped
  Multi(2, "server=news.example.com\r\nfarm=99\r\nmaxcon=3\r\nilimit=100\r\nshortcut=N\r\n");
  Multi(3, "server=localbox\r\nport=1119\r\nfarm=-4\r\n");
  Multi(4, "server=root.example.org\r\nroot=1\r\nauth=1\r\nuser=u\r\npass=p\r\n");
  Multi(5, "port=119\r\n");  // no server: skipped
  EXPECT_EQ(LoadUsenetHosts(), 0);
  EXPECT_EQ(acthost_anz, 3);
  EXPECT_EQ(Find("secret.example.com"), 0);

  struct Case {
    const char* name;
    int mode, port, ini, farm, prio, auth;
    const char *ips, *user, *pass, *shortcut;
  };
  // farm 99 reads back as kFarms and -4 as 0. The name "localbox" gives kHostUsenetNA and prio 6,
  // and root=1 gives kHostRoot. ips is "UseNet-" plus the file number. A missing user or password
  // reads as "<nouser>" and "<nopass>".
  const Case cases[] = {
      {"news.example.com", kHostUsenet, 119, 2, kFarms, 5, 0, "UseNet-2", "<nouser>", "<nopass>", "N"},
      {"localbox", kHostUsenetNA, 1119, 3, 0, 6, 0, "UseNet-3", "<nouser>", "<nopass>", ""},
      {"root.example.org", kHostRoot, 119, 4, 0, 5, 1, "UseNet-4", "u", "p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = Find(c.name);
    ASSERT_GT(n, 0);
    const AHOST2& h = host[n];
    EXPECT_EQ(h.mode, c.mode);
    EXPECT_EQ(h.port, c.port);
    EXPECT_EQ(h.ini, c.ini);
    EXPECT_EQ(h.farm, c.farm);
    EXPECT_EQ(h.prio, c.prio);
    EXPECT_EQ(h.auth, c.auth);
    EXPECT_EQ(h.ips, c.ips);
    EXPECT_EQ(h.groups, "Usenet");
    EXPECT_EQ(h.user, c.user);
    EXPECT_EQ(h.pass, c.pass);
    // Without a shortcut in the file, the host gets the digit of its table slot.
    EXPECT_EQ(h.shortcut, *c.shortcut ? std::string(c.shortcut) : std::string(1, char('0' + n)));
  }
  EXPECT_EQ(host[Find("news.example.com")].maxcon, 3);
  EXPECT_EQ(host[Find("news.example.com")].ilimit, 100);
  // Only configured hosts own a server bit.
  EXPECT_EQ(HostServerBit("NEWS.example.com"), 1u << (Find("news.example.com") - 1));
}

TEST_F(Hosts, OwnGroupListSetsFlagsForKnownGroups) {
  group_anz = 2;
  grp[1].grp_name = "alt.one";
  grp[2].grp_name = "alt.two";
  Multi(1, "server=news.example.com\r\nowngroups=1\r\n");
  // alt.unknown is not one of the two groups, so only alt.two is flagged; group 1 stays 0.
  WriteAll(plat::PathIn(plat::Dir::Jobs, "multi1.gtx"), "alt.two\r\nalt.unknown\r\n");
  LoadUsenetHosts();
  int n = Find("news.example.com");
  ASSERT_GT(n, 0);
  EXPECT_EQ(host_grp[n][1], 0);
  EXPECT_EQ(host_grp[n][2], 1);
  host_grp[n][1] = 1;
  EXPECT_EQ(SaveHostGroups(n), 0);
  // Saving writes the names of the flagged groups in group order, each ending in CR LF.
  EXPECT_EQ(ReadAll(plat::PathIn(plat::Dir::Jobs, "multi1.gtx")), "alt.one\r\nalt.two\r\n");
  EXPECT_EQ(LoadHostGroups(51, 1), 2);
  EXPECT_EQ(LoadHostGroups(n, 7), 1);
  group_anz = 0;
}

TEST_F(Hosts, AddingAgainTakesOutOnlyTheEntryAtThatAddressAndPort) {
  ASSERT_EQ(HostAdd("alpha", "10.0.0.1", 119, "Orvalt", kHostPeer), 0);
  int first = LastHostAdded();
  ASSERT_EQ(HostAdd("alpha", "10.0.0.2", 119, "Orvalt", kHostPeer), 0);  // same name, other address
  int other = LastHostAdded();
  ASSERT_EQ(HostAdd("beta", "10.0.0.1", 120, "Orvalt", kHostPeer), 0);  // same address, other port
  int port = LastHostAdded();
  ASSERT_EQ(HostAdd("gamma", "10.0.0.3", 119, "Orvalt", kHostIdle), 0);
  int idle = LastHostAdded();
  ASSERT_EQ(HostAdd("delta", "10.0.0.4", 119, "Orvalt", kHostGone), 0);
  int gone = LastHostAdded();
  EXPECT_EQ(acthost_anz, 5);

  ASSERT_EQ(HostAdd("alpha", "10.0.0.1", 119, "Orvalt", kHostPeer), 0);
  EXPECT_EQ(LastHostAdded(), first);  // its own freed record is reused
  EXPECT_EQ(host[other].mode, kHostPeer);
  EXPECT_EQ(host[port].mode, kHostPeer);
  EXPECT_EQ(host[idle].mode, kHostFree);
  EXPECT_EQ(host[gone].mode, kHostFree);
}

TEST_F(Hosts, TheTableHoldsAThousandAndReusesFreedRecords) {
  for (int i = 1; i <= kHostLimit; ++i)
    ASSERT_EQ(HostAdd("peer", ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), 119,
                      "Orvalt", kHostPeer),
              0)
        << i;
  EXPECT_EQ(MAXHOST, kHostLimit);
  // With every slot in use the add fails with 1. Once slot 500 is freed, the next add takes it
  // with prio 5.
  EXPECT_EQ(HostAdd("one.more", "10.2.0.1", 119, "Orvalt", kHostPeer), 1);
  DeleteHostFromList(500);
  EXPECT_EQ(HostAdd("one.more", "10.2.0.1", 119, "Orvalt", kHostPeer), 0);
  EXPECT_EQ(LastHostAdded(), 500);
  EXPECT_EQ(host[500].prio, 5);
}

TEST_F(Hosts, OnlyOurOwnListenerIsMyself) {
  // The listener ports and the local address globals are saved here and restored at the end,
  // because the cases change them.
  const long nntp = MyNNTP, nntps = portNntps;
  const std::string ips = local_ips, list = local_ip_list;
  MyNNTP = 1119;
  portNntps = 1563;
  local_ips = "192.0.2.7";
  local_ip_list = "127.0.0.1,192.0.2.7,198.51.100.3";
  struct Case {
    const char* name;
    const char* ips;
    int port;
    bool here, me;
  } cases[] = {
      {"127.0.0.1", "", 1119, true, true},  // our plain listener
      {"127.0.0.1", "", 1563, true, true},  // our TLS listener
      {"127.0.0.1", "", 563, true, false},  // a tunnel to a provider
      {"localhost", "", 119, true, false},  // port 0 is "portNntp" (119)
      {"tunnel.example", "127.0.0.5", 1119, true, true},
      {"[::1]", "", 1119, true, true},
      {"192.0.2.7", "", 1119, true, true},      // the local address
      {"198.51.100.3", "", 2119, true, false},  // another address of the machine
      {"news.example", "203.0.113.9", 1119, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(HostAdd(c.name, c.ips, c.port, "Usenet", kHostUsenet), 0) << c.name;
    int n = LastHostAdded();
    // Stores port 0 for the cases written with 119, to show that port 0 is read as portNntp.
    if (c.port == 119) host[n].port = 0;
    EXPECT_EQ(HostOnThisMachine(n), c.here) << c.name << ":" << c.port;
    EXPECT_EQ(HostIsMyListener(n), c.me) << c.name << ":" << c.port;
  }
  MyNNTP = nntp, portNntps = nntps, local_ips = ips, local_ip_list = list;
}

TEST_F(Hosts, DeleteByNameAndByAddressCountWhatTheyTookOut) {
  HostAdd("a.example", "10.0.0.1", 119, "x", kHostPeer);
  HostAdd("a.example", "10.0.0.2", 119, "x", kHostPeer);
  HostAdd("b.example", "10.0.0.2", 120, "x", kHostPeer);
  EXPECT_EQ(HostDelete("a.example", 119), 2);
  EXPECT_EQ(HostDeleteIps("10.0.0.2", true), 1);
  EXPECT_EQ(acthost_anz, 0);
}

TEST_F(Hosts, FarmLimitClosesIdleConnectionsOfThatFarm) {
  HostAdd("f1.example", "UseNet-1", 119, "Usenet", kHostUsenet);
  int a = LastHostAdded();
  HostAdd("f2.example", "UseNet-2", 119, "Usenet", kHostUsenet);
  int b = LastHostAdded();
  HostAdd("other.example", "UseNet-3", 119, "Usenet", kHostUsenet);
  int c = LastHostAdded();
  host[a].farm = host[b].farm = 1;
  host[a].maxcon = host[b].maxcon = 2;
  host[c].farm = 2;
  host[c].maxcon = 2;
  struct Slot {
    int slot, host, action, asmode, timer;
  };
  // Slot 3 is an idle connection of farm 1, slot 4 is a farm 1 connection still greeting, and slot
  // 5 is an idle connection of farm 2.
  const Slot slots[] = {{3, a, 3, kAsIdle, 30}, {4, b, 2, kAsGreeting, 30}, {5, c, 3, kAsIdle, 30}};
  for (const Slot& s : slots) {
    cs[s.slot].sUse = 1;
    cs[s.slot].as_servernumber = s.host;
    cs[s.slot].sAction = s.action;
    cs[s.slot].asMode = s.asmode;
    cs[s.slot].sTimerAct = s.timer;
  }
  EXPECT_EQ(CalcActive(), 3);
  EXPECT_EQ(farmcon[1], 2);
  // Farm 1 has 2 connections, at its maxcon of 2. The call returns 1 and cuts the idle farm 1
  // slot's timer to 1, while the busy slot and the other farm's slot keep 30.
  EXPECT_EQ(MaxConn(a), 1);
  EXPECT_EQ(cs[3].sTimerAct, 1);   // the idle one of farm 1
  EXPECT_EQ(cs[4].sTimerAct, 30);  // busy
  EXPECT_EQ(cs[5].sTimerAct, 30);  // another farm
  EXPECT_EQ(MaxConn(c), 0);
  // With maxcon 0 the result is 0 until flag_maxhost is set.
  host[a].maxcon = 0;
  EXPECT_EQ(MaxConn(a), 0);
  flag_maxhost = 3;
  EXPECT_EQ(MaxConn(a), 1);
}

TEST_F(Hosts, GivingUpAHost) {
  Multi(1, "server=news.example.com\r\n");
  Multi(2, "server=keep.example.com\r\nnokill=1\r\n");
  LoadUsenetHosts();
  int n = Find("news.example.com"), k = Find("keep.example.com");
  HostAdd("peer", "10.0.0.9", 119, "Orvalt", kHostPeer);
  int p = LastHostAdded();

  // Giving up a multi host marks it killed and writes "disable=1" into its ini file. A nokill host
  // is left enabled, a peer becomes kHostGone, and slot 999 returns 1.
  EXPECT_EQ(HostKill(0, n), 0);
  EXPECT_EQ(host[n].disable, kDisableKilled);
  std::string v;
  ASSERT_TRUE(plat::IniRead(plat::PathIn(plat::Dir::Jobs, "multi1.ini"), "default", "disable", v));
  EXPECT_EQ(v, "1");
  EXPECT_EQ(HostKill(0, k), 0);
  EXPECT_EQ(host[k].disable, 0);
  EXPECT_EQ(HostKill(0, p), 0);
  EXPECT_EQ(host[p].mode, kHostGone);
  EXPECT_EQ(HostKill(0, 999), 1);
}

TEST_F(Hosts, TheUserSwitch) {
  struct Case {
    int mode, disable, disconf;
    int want_rc, want_mode, want_disable;
  };
  // Each row gives the starting mode, disable bits and disconf, then the expected return, mode and
  // disable bits. A disabled host that is switched back comes on: Usenet-NA becomes Usenet and
  // gone or idle becomes peer, returning 1 for the config bit or a killed host. A working Usenet
  // host is switched off, with the config bit added when disconf is 1.
  const Case cases[] = {
      {kHostUsenetNA, kDisableOff, 0, 0, kHostUsenet, 0},
      {kHostUsenetNA, kDisableOff | kDisableConfig, 1, 1, kHostUsenet, 0},
      {kHostGone, kDisableKilled, 0, 1, kHostPeer, 0},
      {kHostIdle, kDisableOff, 0, 0, kHostPeer, 0},
      {kHostUsenet, 0, 0, 0, kHostUsenet, kDisableOff},
      {kHostUsenet, 0, 1, 0, kHostUsenet, kDisableOff | kDisableConfig},
  };
  for (const Case& c : cases) {
    ClearHostTable();
    HostAdd("h.example", "UseNet-1", 119, "Usenet", c.mode);
    int n = LastHostAdded();
    host[n].disable = c.disable;
    host[n].disconf = c.disconf;
    host[n].timer = 5;
    EXPECT_EQ(HostFlip(n), c.want_rc);
    EXPECT_EQ(host[n].mode, c.want_mode);
    EXPECT_EQ(host[n].disable, c.want_disable);
    // Switching a host off also sets its timer to 0.
    if (c.want_disable) {
      EXPECT_EQ(host[n].timer, 0);
    }
  }
}

TEST_F(Hosts, TheEditorWritesPrivateFilesAndAddsWithoutTakingOthersOut) {
  MultiParams p;
  p.server = "one.example.com";
  p.port = 119;
  p.auth = 1;
  p.user = "me";
  p.pass = "s3cret";
  p.farm = 42;
  // Writing the file adds the host at once. farm 42 is stored as kFarms, auth 0 gives "<nouser>",
  // and the ini file is made readable by its owner only.
  ASSERT_EQ(PutMultiParameters(1, p), 0);
  p.server = "two.example.com";
  p.auth = 0;
  ASSERT_EQ(PutMultiParameters(2, p), 0);
  int one = HostOfFile(1), two = HostOfFile(2);
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  EXPECT_NE(one, two);
  EXPECT_EQ(host[one].name, "one.example.com");
  EXPECT_EQ(host[one].pass, "s3cret");
  EXPECT_EQ(host[one].farm, kFarms);
  EXPECT_EQ(host[two].user, "<nouser>");
  struct stat st {};
  ASSERT_EQ(stat(plat::PathIn(plat::Dir::Jobs, "multi1.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back, changed and applied to the same record.
  MultiParams q;
  ASSERT_EQ(GetMultiParameters(1, q), 0);
  EXPECT_EQ(q.pass, "s3cret");
  EXPECT_EQ(q.farm, kFarms);
  q.server = "localbox";
  // Writing file 1 again updates the same host record instead of adding another, and "localbox"
  // turns it into kHostUsenetNA.
  ASSERT_EQ(PutMultiParameters(1, q), 0);
  EXPECT_EQ(HostOfFile(1), one);
  EXPECT_EQ(host[one].mode, kHostUsenetNA);
  // For a file that does not exist the call returns 1 and leaves the server empty.
  EXPECT_EQ(GetMultiParameters(9, q), 1);
  EXPECT_TRUE(q.server.empty());
}

}  // namespace
