// An article arriving on an upstream connection: the reply to ARTICLE and
// the data after it, in one read or cut at every byte, end up in the file
// with the own name in front of the Path and the checks against the order.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "conn/slots.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "tests/support/start_folder.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace {

struct Case {
  const char* name;
  std::string sent;
  std::string file;
  int problem;
};

const std::string kHead = "Message-ID: <a@b>\r\nNewsgroups: alt.test,alt.other\r\nSubject: s\r\n";

const Case kCases[] = {
    {"plain", "220 1 <a@b> article\r\nPath: up!not-for-mail\r\n" + kHead + "\r\n..dot stays\r\nbody\r\n.\r\n",
     "Path: me-orvalt!up!not-for-mail\r\n" + kHead + "\r\n..dot stays\r\nbody\r\n", 0},
    {"wrong message-id", "220 1 <x@y> article\r\nMessage-ID: <x@y>\r\n\r\nb\r\n.\r\n", "Message-ID: <x@y>\r\n\r\nb\r\n",
     1},
    {"NUL bytes", std::string("220 ok\r\nMessage-ID: <a@b>\r\n\r\na\0b\r\n.\r\n", 37),
     "Message-ID: <a@b>\r\n\r\na@b\r\n", 4},
    {"Path only in the header", "220 ok\r\nMessage-ID: <a@b>\r\n\r\nPath: body line\r\n.\r\n",
     "Message-ID: <a@b>\r\n\r\nPath: body line\r\n", 0},
    {"long line", "220 ok\r\nMessage-ID: <a@b>\r\n\r\n" + std::string(3000, 'z') + "\r\n.\r\n",
     "Message-ID: <a@b>\r\n\r\n" + std::string(3000, 'z') + "\r\n", 0},
};

class SessionData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::EventsInit());
    ResetAllSockets();
    std::strcpy(MyName, "me");
  }
  void TearDown() override {
    CloseAllUpstream();
    if (peer_ >= 0) close(peer_);
    plat::EventsShutdown();
  }

  // Slot 1 waits for the reply to ARTICLE <a@b> in alt.test.
  void Ordered(const std::string& file) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(plat::Watch(sv[0], kMsgUpstream, plat::kRead | plat::kClose), 0);
    peer_ = sv[1];
    cs[1].sUse = 1;
    cs[1].sMode = kSlotUpstream;
    cs[1].asMode = kAsArticle;
    cs[1].sId = sv[0];
    cs[1].asHostName = "up.example";
    as[1].as_msgid = "<a@b>";
    as[1].as_newsgroup = "alt.test";
    as[1].as_problem = 0;
    cs[1].asFile = copen(file.c_str(), "wb");
    ASSERT_NE(cs[1].asFile, nullptr);
  }
  void Arrive(std::string_view bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_EQ(AsProc(kMsgUpstream, uintptr_t(cs[1].sId), plat::MakeEventParam(plat::kRead, 0)), 1);
  }
  // Sends the case's reply whole or a byte a read and checks the article file.
  void RunCase(const Case& c, bool bytewise) {
    std::string path = folder_ / "article.txt";
    Ordered(path);
    if (bytewise)
      for (char ch : c.sent) Arrive(std::string_view(&ch, 1));
    else
      Arrive(c.sent);
    EXPECT_EQ(cs[1].asMode, kAsIdle) << c.name;
    EXPECT_EQ(Read(path), c.file) << c.name;
    EXPECT_EQ(as[1].as_problem, c.problem) << c.name;
    CloseAllUpstream();
    close(peer_);
    peer_ = -1;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  testsupport::StartFolder folder_;
  int peer_ = -1;
};

TEST_F(SessionData, ReplyAndArticleInOneRead) {
  for (const auto& c : kCases) RunCase(c, false);
}

TEST_F(SessionData, EveryByteInARead) {
  for (const auto& c : kCases) RunCase(c, true);
}

// After each article the host's download volume is checked: past its limit
// the connection ends with QUIT (and with flag_volstop the host is switched
// off); below it the connection waits idle.
TEST_F(SessionData, VolumeLimitEndsTheConnectionWithQuit) {
  struct VolCase {
    double volin;
    long volstop;
    int state;
    bool quit;
    int disable;
  };
  const VolCase cases[] = {
      {0.5 * 1048576, 0, kAsIdle, false, 0},  // below the limit
      {2.0 * 1048576, 0, kAsQuit, true, 0},   // at or past it
      {2.0 * 1048576, 1, kAsQuit, true, 1},   // and the host is switched off
  };
  const long volstop = flag_volstop;
  const int maxhost = MAXHOST;
  for (const auto& c : cases) {
    ResetHost(1);
    host[1].mode = kHostUsenet;
    host[1].name = "up.example";
    host[1].ilimit = 2;
    host[1].volin = c.volin;
    MAXHOST = 1;
    flag_volstop = c.volstop;
    Ordered(folder_ / "article.txt");
    cs[1].as_servernumber = 1;
    Arrive(kCases[0].sent);
    EXPECT_EQ(cs[1].asMode, c.state);
    char buf[64] = {};
    ssize_t n = recv(peer_, buf, sizeof buf - 1, MSG_DONTWAIT);
    EXPECT_EQ(n > 0 && std::string(buf) == "quit\r\n", c.quit) << buf;
    EXPECT_EQ(host[1].disable, c.disable);
    CloseAllUpstream();
    close(peer_);
    peer_ = -1;
  }
  flag_volstop = volstop;
  MAXHOST = maxhost;
  ResetHost(1);
}

// A local reader waiting for the ordered article gets what its command asked
// for as the article arrives: status line, the lines as filed (all, the
// header or the body), then the end; it is then ready for commands. A
// second reader waiting for another id gets nothing until the cleanup.
TEST_F(SessionData, WaitingReaderGetsTheArticleAsItArrives) {
  const std::string file = kCases[0].file;
  const size_t split = file.find("\r\n\r\n");
  struct TypeCase {
    int type;
    std::string reply;
  };
  const TypeCase types[] = {
      {0, "220 5 <a@b> head and body follows\r\n" + file + ".\r\n"},
      {1, "221 5 <a@b> head follows\r\n" + file.substr(0, split + 2) + ".\r\n"},
      {2, "222 5 <a@b> body follows\r\n" + file.substr(split + 4) + ".\r\n"},
  };
  for (const TypeCase& t : types) {
    int rv[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, rv), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    const int readers[] = {2, 3};
    const int socks[] = {rv[0], other[0]};
    const char* ids[] = {"<a@b>", "<c@d>"};
    for (int i = 0; i < 2; ++i) {
      int r = readers[i];
      cs[r].sUse = 1;
      cs[r].sId = socks[i];
      cs[r].sMode = kSlotWaitOrder;
      cs[r].sMode2 = t.type;
      cs[r].sArticleId = ids[i];
      cs[r].sArticleNumber = 5;
    }
    Ordered(folder_ / "article.txt");
    for (char ch : kCases[0].sent) Arrive(std::string_view(&ch, 1));
    std::string got(4096, '\0');
    ssize_t n = recv(rv[1], got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.resize(size_t(n));
    EXPECT_EQ(got, t.reply) << t.type;
    EXPECT_EQ(cs[2].sMode, kSlotReady);
    EXPECT_EQ(cs[3].sMode, kSlotWaitOrder);
    EXPECT_EQ(recv(other[1], got.data(), got.size(), MSG_DONTWAIT), -1);
    KillProxy("test");
    got.assign(4096, '\0');
    n = recv(other[1], got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(got.substr(0, size_t(n)), "430 no such article (no servers - cleanup) \r\n");
    EXPECT_EQ(cs[3].sMode, kSlotReady);
    CloseAllUpstream();
    close(peer_);
    peer_ = -1;
    for (int fd : {rv[0], rv[1], other[0], other[1]}) close(fd);
    for (int r : readers) ResetSocket(r);
  }
}

}  // namespace

namespace {

TEST(SessionThrottle, ReadSizes) {
  struct RateCase {
    long rate;
    int active;
    bool full;
    int size, pause;
  };
  const RateCase cases[] = {
      {0, 1, false, 8192, 0},                                       // unlimited
      {4000, 0, true, 8192, 0},                                     // full speed
      {4000, 2, false, 2000, 1000},                                 // two connections share the rate
      {4000, 0, false, 4000, 1000},                                 // no active count: one
      {100, 1, false, 256, 1000},                                   // at least 256
      {8192, 1, false, 8192, 1000},  {20000, 1, false, 2048, 102},  // a large share reads 2048 and pauses in proportion
      {50000000, 1, false, 2048, 1},
  };
  for (const auto& c : cases) {
    int pause = -1;
    EXPECT_EQ(AsReadSize(c.rate, c.active, c.full, &pause), c.size) << c.rate << "/" << c.active;
    EXPECT_EQ(pause, c.pause) << c.rate << "/" << c.active;
  }
}

TEST_F(SessionData, PausedSlotLeavesDataInTheSocket) {
  Ordered(folder_ / "article.txt");
  Arrive("220 ok\r\n");
  ASSERT_EQ(cs[1].asMode, kAsData);
  cs[1].sFlag = int(AsThrottleTimer(1));
  Arrive("Message-ID: <a@b>\r\n");
  EXPECT_EQ(plat::Pending(cs[1].sId), 19);
  // The timer's read takes it.
  EXPECT_EQ(AsProc(plat::kMsgTimer, AsThrottleTimer(1), 0), 1);
  EXPECT_EQ(cs[1].sFlag, 0);
  EXPECT_EQ(plat::Pending(cs[1].sId), 0);
}

TEST_F(SessionData, LimitedRatePausesAfterAFullRead) {
  long saved = down_speed;
  down_speed = 300;
  Ordered(folder_ / "article.txt");
  cs[1].sAction = kAsDownload;
  Arrive("220 ok\r\n");
  Arrive(std::string(400, 'x'));
  EXPECT_EQ(cs[1].sFlag, int(AsThrottleTimer(1)));  // 300 of 400 bytes taken, then a pause
  EXPECT_EQ(plat::Pending(cs[1].sId), 100);
  down_speed = saved;
}

}  // namespace
