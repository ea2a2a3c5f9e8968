// Access list parsing, permission strings, the reader entry of the host
// table and the line reading of the interpreter, in process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "conn/slots.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/access.h"
#include "server/listen.h"
#include "server/nntp.h"
#include "tests/support/start_folder.h"
#include "upstream/sessions/hosts.h"

namespace {

class NntpFront : public ::testing::Test {
 protected:
  // Every socket slot is reset and every host entry from 0 through kHostLimit is freed, so nothing
  // left by an earlier test can satisfy a check here.
  void SetUp() override {
    ResetAllSockets();
    for (int h = 0; h <= kHostLimit; ++h) host[h].mode = kHostFree;
    access_selective = 0;
    sMax = 90;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }
  void Access(const std::string& text) {
    // Each call replaces the whole list, and the next check reads the new one, so a test can
    // switch lists midway.
    ASSERT_TRUE(plat::WriteFileAtomic(plat::PathIn(plat::Dir::Data, "access.dat"), text, 0600));
  }
  // A slot in `state` whose socket is one end of a pair; returns the other end.
  int OpenSlot(int slot, int state) {
    // sv[0] becomes the slot's socket and sv[1] goes back to the test, so Drain can read what the
    // code under test sends to the slot.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    ResetSocket(slot);
    cs[slot].sUse = 1;
    cs[slot].sId = sv[0];
    cs[slot].sMode = state;
    ++sAnz;
    return sv[1];
  }
  static std::string Drain(int fd) {
    std::string out;
    char b[4096];
    // MSG_DONTWAIT makes recv fail instead of blocking once nothing is waiting, which ends the
    // loop.
    for (ssize_t n; (n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;) out.append(b, size_t(n));
    return out;
  }
  // Made before SetUp and removed after TearDown.
  testsupport::StartFolder folder_{{plat::Dir::Data, plat::Dir::Jobs}, "orvalt-nntp-"};
  std::vector<int> fds_;
};

TEST_F(NntpFront, AddressLinesMatchExactlyOrByPrefix) {
  // After the comment come an exact address, a prefix ending in '*', and an address whose inner
  // blanks are ignored.
  Access("# comment\n127.0.0.7,rx\n10.1.*,g\n10.2. 0.1 ,r;K\n");
  struct {
    const char* ip;
    int result;
  } cases[] = {{"127.0.0.7", 1}, {"127.0.0.70", 0}, {"127.0.0.", 0}, {"10.1.2.3", 1},
               {"10.10.2.3", 0}, {"10.2.0.1", 1},   {"10.2.0.10", 0}};
  for (auto& c : cases) EXPECT_EQ(AccessCheckIp(c.ip), c.result) << c.ip;
  Access("10.3.0.1,rK\n+x\n*,u,p,r\n");
  // The K right refuses the listed address, while an unlisted address gets 2 under this list but
  // got 0 under the first.
  EXPECT_EQ(AccessCheckIp("10.3.0.1"), 0);
  EXPECT_EQ(AccessCheckIp("10.3.0.2"), 2);
}

TEST_F(NntpFront, UnreadableFileLetsOnlyLoopbackIn) {
  EXPECT_EQ(AccessCheckIp("127.0.0.1"), 1);
  EXPECT_EQ(AccessCheckIp("127.0.0.2"), 0);
  EXPECT_EQ(AccessCheckUser("bob", "x"), 0);
}

TEST_F(NntpFront, UsersComparePasswordsExactly) {
  // User lines are '*', name, password and rights, and a '*' in the name field matches anyone.
  Access("127.0.0.1,r\n*,bob,MiXeD,rxm\n*,*,open,r\n+,carol,pw,r\n");
  EXPECT_EQ(AccessCheckUser("bob", "mixed"), 0);
  EXPECT_EQ(AccessCheckUser("bob", "MiXeD"), 1);
  EXPECT_EQ(acc_permission, kPermApplied | kPermRead | kPermXover | kPermModerate);
  EXPECT_EQ(AccessCheckUser("anyone", "open"), 1);
  EXPECT_EQ(AccessCheckUser("anyone", "closed"), 0);
  EXPECT_EQ(AccessCheckUser("carol", "pw"), 0);  // "+" lines are never users
}

TEST_F(NntpFront, PeerLinesAreOnlyPeerLines) {
  Access("127.0.0.2,rx\n!friendly,rh\n*,bob,pw,r\n");
  // Neither the tail of an address line nor part of a user line matches; only the name after '!'
  // does.
  EXPECT_EQ(AccessCheckOrvalt("27.0.0.2"), 0);
  EXPECT_EQ(AccessCheckOrvalt(",bob"), 0);
  EXPECT_EQ(AccessCheckOrvalt("friendly"), 1);
  EXPECT_EQ(acc_permission, kPermApplied | kPermRead | kPermAllHead);
  EXPECT_EQ(AccessCheckIp("friendly"), 2);
}

TEST_F(NntpFront, PermissionStrings) {
  AccessPermission("*L;m");
  EXPECT_EQ(acc_permission, 0x0001u | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0080);
  EXPECT_EQ(acc_nolog, 1);
  AccessPermission("rS3o");
  // The digit 3 is kept above the flag bits as 3 << 16 = 0x30000, and it names the list multi3.gtx
  // used below.
  EXPECT_EQ(acc_permission, 0x0001u | 0x0002 | 0x0200 | 0x1000 | (3u << 16));
  // Group list 3 missing: every group forbidden; present: only its groups.
  cs[1].sUse = 1;
  cs[1].sPermission = acc_permission;
  EXPECT_EQ(AccessGroupForbidden(1, "alt.test"), 1);
  plat::WriteFileAtomic(plat::PathIn(plat::Dir::Jobs, "multi3.gtx"), "alt.test\r\nalt.other\r\n");
  EXPECT_EQ(AccessGroupForbidden(1, "alt.test"), 0);
  // Names are compared as whole lines, so the prefix alt.tes stays forbidden.
  EXPECT_EQ(AccessGroupForbidden(1, "alt.tes"), 1);
  // Questions are answered without a right being refused.
  cs[2].sPermission = 0;
  // Before kPermApplied is set, Read is granted and NoPost isn't; after it is set, only the bits
  // present are granted.
  EXPECT_EQ(::Access(2, kPermNoPost), 0);
  EXPECT_EQ(::Access(2, kPermRead), 1);
  cs[2].sPermission = kPermApplied | kPermXover;
  EXPECT_EQ(::Access(2, kPermRead), 0);
  EXPECT_EQ(::Access(2, kPermXover), 1);
}

TEST_F(NntpFront, ReaderEntryStaysWhileAnotherSlotHoldsIt) {
  ASSERT_EQ(HostAdd("unknown", "10.0.0.5", 0, "Reader", kHostReader), 0);
  int n = LastHostAdded();
  for (int s : {1, 2}) {
    cs[s].sUse = 1;
    cs[s].sIP = IpsToIp("10.0.0.5");
    cs[s].as_servernumber = n;
  }
  RemoveHostReader(1);
  EXPECT_EQ(host[n].mode, kHostReader);
  // Once slot 1 is out of use, slot 2 is the last holder, and removing it frees the entry.
  cs[1].sUse = -1;
  RemoveHostReader(2);
  EXPECT_EQ(host[n].mode, kHostFree);
}

TEST_F(NntpFront, LinesAreExecutedInOrderAndWaitForTheirEnd) {
  fsServ = -1;
  int peer = OpenSlot(1, kSlotReady);
  cs[1].sTelnet = "date\r\nxyzzy\r\nda";
  NntpResume(1);
  std::string out = Drain(peer);
  EXPECT_EQ(out.substr(0, 4), "111 ");
  EXPECT_NE(out.find("\r\n500 Command not recognized (xyzzy)\r\n"), std::string::npos);
  // The unfinished 'da' stays buffered until its CRLF arrives; appending 'te\r\n' completes it as
  // date.
  EXPECT_EQ(cs[1].sTelnet, "da");
  cs[1].sTelnet += "te\r\n";
  NntpResume(1);
  EXPECT_EQ(Drain(peer).substr(0, 4), "111 ");
  // Lines wait while a transfer runs, and go on when it ends.
  cs[1].sMode = kSlotSendPaced;
  // In kSlotSendPaced the line waits unanswered; back in kSlotReady it runs.
  cs[1].sTelnet = "date\r\n";
  NntpResume(1);
  EXPECT_EQ(Drain(peer), "");
  cs[1].sMode = kSlotReady;
  NntpResume(1);
  EXPECT_EQ(Drain(peer).substr(0, 4), "111 ");
  // Authentication state: only the login commands.
  cs[1].sMode = kSlotAuth;
  // In kSlotAuth, group and mode orvalt each get 480, while quit answers 205 and closes the slot.
  cs[1].sTelnet = "group alt.test\r\nmode orvalt somepeer\r\nquit\r\n";
  NntpResume(1);
  EXPECT_EQ(Drain(peer),
            "480 User and password still required, authinfo command\r\n"
            "480 User and password still required, authinfo command\r\n"
            "205 closing connection - goodbye !\r\n");
  EXPECT_EQ(cs[1].sMode, kSlotClosing);
  fsServ = 0;
}

}  // namespace
