// The event queue's notification rules, on real socket pairs and loopback TCP:
// read once and re-armed by Recv, no spinning on unread data, write only when
// due, close after the buffer, connect and accept results, moving and closing
// sockets with events queued, thread posts, timers and the wait bound.
#include "platform/events.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plat {
namespace {

// Message ids given to Watch, Listen and ConnectAsync and echoed back in Message::msg. They let a
// test tell which registration produced an event.
constexpr uint32_t kMsgConn = 1026;
constexpr uint32_t kMsgOther = 1036;
constexpr uint32_t kMsgListen = 1025;
// Network byte order, as the platform calls and sockaddr_in take it.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Long enough for loopback traffic to arrive; only a safety net, never a measure.
constexpr int kArrive = 2000;
// How long a test waits to see that nothing more arrives.
constexpr int kQuiet = 150;

// Each test gets a fresh queue from EventsInit. TearDown closes every descriptor it still tracks
// before EventsShutdown. Watched ends go through CloseSocket so the event layer drops its record;
// unwatched peers are closed with close().
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(EventsInit()); }
  void TearDown() override {
    for (int fd : raw_) close(fd);
    for (int fd : owned_) CloseSocket(fd);
    EventsShutdown();
  }

  // A connected AF_UNIX stream pair; neither end is selected yet.
  std::pair<int, int> UnixPair() {
    // sv[0] is the end the tests watch and is kept in owned_. sv[1] plays the peer and is kept in
    // raw_.
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    owned_.push_back(sv[0]);
    raw_.push_back(sv[1]);
    return {sv[0], sv[1]};
  }

  // A connected loopback TCP pair: {accepted end (ours), blocking client end (peer)}.
  std::pair<int, int> TcpPair() {
    // Binding port 0 picks a free port, which getsockname reads back. The blocking connect
    // completes against the backlog before accept runs. The listener is closed once its one caller
    // has been accepted.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    EXPECT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    EXPECT_EQ(0, listen(l, 4));
    socklen_t len = sizeof sa;
    getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    int s = accept(l, nullptr, nullptr);
    close(l);
    owned_.push_back(s);
    raw_.push_back(c);
    return {s, c};
  }

  // Messages taken until nothing arrives for `quiet_ms`.
  std::vector<Message> Drain(int quiet_ms = kQuiet) {
    // Keeps taking messages as long as each one arrives within quiet_ms. An empty result therefore
    // means nothing came for quiet_ms.
    std::vector<Message> out;
    Message m;
    while (GetMessage(m, true, quiet_ms)) out.push_back(m);
    return out;
  }

  // The next message, waiting for it.
  Message Next() {
    Message m;
    EXPECT_TRUE(GetMessage(m, true, kArrive)) << "no message arrived";
    return m;
  }

  // Used for descriptors a test has already closed. Without it, TearDown would close the same
  // number again, and that number may by then belong to another socket.
  void Forget(int fd) {
    std::erase(raw_, fd);
    std::erase(owned_, fd);
  }

  std::vector<int> raw_;    // closed with close()
  std::vector<int> owned_;  // closed with CloseSocket()
};

void WriteAll(int fd, std::string_view s) { ASSERT_EQ(ssize_t(s.size()), write(fd, s.data(), s.size())); }

// Polls Pending up to 2000 times, 1 ms apart, then asserts. Tests use it so the data has surely
// arrived before the peer closes, which makes the read-then-close order deterministic.
void WaitPending(int fd, int at_least) {
  for (int i = 0; i < 2000 && Pending(fd) < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(Pending(fd), at_least);
}

// Matches on the socket in wparam and on the event unpacked from lparam. The message id is
// ignored.
int Count(const std::vector<Message>& ms, int fd, uint32_t ev) {
  int n = 0;
  for (const Message& m : ms)
    if (m.wparam == uintptr_t(fd) && EventOf(m.lparam) == ev) ++n;
  return n;
}

// --- read -------------------------------------------------------------------

TEST_F(EventsTest, ReadIsReportedOnceUntilRecv) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  WriteAll(b, "first");
  Message m = Next();
  EXPECT_EQ(kMsgConn, m.msg);
  EXPECT_EQ(uintptr_t(a), m.wparam);
  EXPECT_EQ(kRead, EventOf(m.lparam));
  EXPECT_EQ(0, ErrorOf(m.lparam));

  // More data while the first read is unanswered: still no second report.
  WriteAll(b, "second");
  // No second read report comes while the first one has not been answered with a Recv.
  EXPECT_TRUE(Drain().empty());

  // A partial Recv re-arms; the rest is reported again.
  char buf[64];
  // "first" and "second" make 11 bytes. Taking 4 leaves 7, which is exactly what the full Recv
  // below returns.
  ASSERT_EQ(4, Recv(a, buf, 4));
  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kRead, EventOf(ms[0].lparam));

  // Reading everything re-arms with nothing left: no report.
  ASSERT_EQ(7, Recv(a, buf, sizeof buf));
  EXPECT_TRUE(Drain().empty());

  WriteAll(b, "third");
  EXPECT_EQ(1, Count(Drain(), a, kRead));
}

TEST_F(EventsTest, RecvWouldBlockStillReArmsRead) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead));
  char buf[8];
  int err = 0;
  // Recv on an empty socket fails with the would-block number. That failed call still re-arms
  // read, so the later write is reported.
  EXPECT_EQ(-1, Recv(a, buf, sizeof buf, &err));
  EXPECT_EQ(10035, err);
  WriteAll(b, "x");
  EXPECT_EQ(1, Count(Drain(), a, kRead));
}

// A handler that leaves data unread gets no further events and the loop sleeps,
// whatever happens to the peer meanwhile.
struct PacedCase {
  const char* name;
  bool tcp;
  int peer_action;  // 0 more data, 1 orderly close, 2 reset
};

class PacedTest : public EventsTest, public ::testing::WithParamInterface<PacedCase> {};

TEST_P(PacedTest, UnreadDataDoesNotWakeTheLoop) {
  const PacedCase& c = GetParam();
  auto [a, b] = c.tcp ? TcpPair() : UnixPair();
  // kWrite is in the mask, so the first drain may also hold a write report. Only the read count is
  // checked.
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kWrite | kClose));
  WriteAll(b, "paced data");
  auto first = Drain();
  ASSERT_EQ(1, Count(first, a, kRead));

  // EventsWakeups counts wakeups of the loop. An unchanged value after the waits means the unread
  // socket never woke it, for more data, an orderly close or a reset alike.
  const uint64_t before = EventsWakeups();
  if (c.peer_action == 0) {
    WriteAll(b, "more");
  } else {
    if (c.peer_action == 2) SetLingerZero(b);
    close(b);
    Forget(b);
  }
  Message m;
  // Five waits of 40 ms must each time out with nothing taken.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(GetMessage(m, true, 40));
  EXPECT_EQ(before, EventsWakeups()) << "the loop woke up for a socket nobody reads";

  // Reading resumes the reports.
  char buf[64];
  // Taking 3 bytes leaves data behind. The re-armed read must be reported at least once; with a
  // closed peer more reports may follow.
  EXPECT_GT(Recv(a, buf, 3), 0);
  EXPECT_GE(Count(Drain(), a, kRead), 1);
}

// The last argument turns each case's name field into the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Peers, PacedTest,
                         ::testing::Values(PacedCase{"UnixMoreData", false, 0}, PacedCase{"UnixClose", false, 1},
                                           PacedCase{"TcpMoreData", true, 0}, PacedCase{"TcpClose", true, 1},
                                           PacedCase{"TcpReset", true, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// Fifty watched sockets that never see traffic must not wake the loop during three 50 ms waits.
TEST_F(EventsTest, ManyIdleSocketsDoNotWakeTheLoop) {
  std::vector<int> mine;
  for (int i = 0; i < 50; ++i) {
    auto [a, b] = UnixPair();
    ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
    mine.push_back(a);
  }
  const uint64_t before = EventsWakeups();
  Message m;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(GetMessage(m, true, 50));
  EXPECT_EQ(before, EventsWakeups());
}

// --- write ------------------------------------------------------------------

TEST_F(EventsTest, WriteOnceAfterWatchOnConnectedSocket) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    auto [a, b] = tcp ? TcpPair() : UnixPair();
    ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kWrite | kClose));
    auto ms = Drain();
    // With kWrite in the mask, a connected socket that has buffer space gets exactly one write
    // report after Watch, and nothing else.
    ASSERT_EQ(1u, ms.size());
    EXPECT_EQ(kWrite, EventOf(ms[0].lparam));
    // A send that went through does not ask for another.
    EXPECT_EQ(5, Send(a, "hello", 5));
    EXPECT_TRUE(Drain().empty());
  }
}

TEST_F(EventsTest, NoWriteWithoutWriteInMask) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(EventsTest, WriteAfterWouldBlockWhenSpaceReturns) {
  auto [a, b] = TcpPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kWrite | kClose));
  ASSERT_EQ(1, Count(Drain(), a, kWrite));

  std::string chunk(65536, 'x');
  int err = 0;
  // Sends 64 KiB chunks until the buffers are full and Send fails with the would-block number.
  while (Send(a, chunk.data(), chunk.size(), &err) > 0) {
  }
  ASSERT_EQ(10035, err);
  // Still full: nothing reported.
  EXPECT_TRUE(Drain().empty());

  // The peer drains everything: exactly one write report.
  fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(1 << 20);
  int writes = 0;
  for (int round = 0; round < 200 && writes == 0; ++round) {
    while (read(b, buf.data(), buf.size()) > 0) {
    }
    Message m;
    while (GetMessage(m, true, 10)) {
      if (m.wparam == uintptr_t(a) && EventOf(m.lparam) == kWrite) ++writes;
    }
  }
  EXPECT_EQ(1, writes);
  EXPECT_EQ(0, Count(Drain(), a, kWrite));
}

TEST_F(EventsTest, SendVSendsBothPartsInOneCall) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead));
  // The return value is the total sent, 8 + 3 = 11. A null second buffer of length 0 is accepted,
  // and the peer reads all 19 bytes in call order.
  EXPECT_EQ(11, SendV(a, "220 ok\r\n", 8, "abc", 3));
  EXPECT_EQ(8, SendV(a, "221 ok\r\n", 8, nullptr, 0));
  char buf[64];
  ASSERT_EQ(19, read(b, buf, sizeof buf));
  EXPECT_EQ("220 ok\r\nabc221 ok\r\n", std::string(buf, 19));
}

TEST_F(EventsTest, SendToClosedPeerFailsWithoutSignal) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  close(b);
  Forget(b);
  int err = 0;
  // Writing to a closed peer returns -1 with error 10054 instead of ending the process.
  EXPECT_EQ(-1, Send(a, "x", 1, &err));
  EXPECT_EQ(10054, err);
}

// --- close ------------------------------------------------------------------

struct CloseCase {
  const char* name;
  bool tcp;
  bool reset;
  int want_err;
};

class CloseTest : public EventsTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, CloseComesAfterTheBufferWasRead) {
  const CloseCase& c = GetParam();
  auto [a, b] = c.tcp ? TcpPair() : UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  WriteAll(b, "last words");
  // All 10 bytes of "last words" must be readable before the peer closes, so the close cannot
  // overtake the data.
  WaitPending(a, 10);
  if (c.reset) SetLingerZero(b);
  close(b);
  Forget(b);

  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kRead, EventOf(ms[0].lparam));

  char buf[64];
  // Taking 5 of the 10 bytes leaves 5. The next report is a read again and not yet the close.
  int n = Recv(a, buf, 5);
  EXPECT_EQ(5, n);
  ms = Drain();
  ASSERT_EQ(1u, ms.size()) << "close before the buffer was read";
  EXPECT_EQ(kRead, EventOf(ms[0].lparam));

  EXPECT_EQ(5, Recv(a, buf, sizeof buf));
  ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kMsgConn, ms[0].msg);
  EXPECT_EQ(kClose, EventOf(ms[0].lparam));
  // The close comes only once the buffer is empty. Its error is 0 after an orderly shutdown and
  // 10054 after a reset.
  EXPECT_EQ(c.want_err, ErrorOf(ms[0].lparam));

  // Reported once, even when the handler keeps reading.
  Recv(a, buf, sizeof buf);
  EXPECT_TRUE(Drain().empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, CloseTest,
                         ::testing::Values(CloseCase{"UnixOrderly", false, false, 0},
                                           CloseCase{"TcpOrderly", true, false, 0},
                                           CloseCase{"TcpReset", true, true, 10054}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EventsTest, ResetErrorSurvivesARecvThatConsumedIt) {
  auto [a, b] = TcpPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  WriteAll(b, "x");
  WaitPending(a, 1);
  SetLingerZero(b);
  close(b);
  Forget(b);
  ASSERT_EQ(1, Count(Drain(), a, kRead));
  char buf[8];
  int err = 0;
  // The single byte still comes out. The following Recv then meets the reset itself.
  EXPECT_EQ(1, Recv(a, buf, sizeof buf, &err));
  // The handler reads on and meets the reset itself.
  EXPECT_EQ(-1, Recv(a, buf, sizeof buf, &err));
  EXPECT_EQ(10054, err);
  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kClose, EventOf(ms[0].lparam));
  // Although the Recv already returned the reset error, the close report still carries 10054.
  EXPECT_EQ(10054, ErrorOf(ms[0].lparam));
}

TEST_F(EventsTest, CloseOnlyMaskReportsHangUpWithoutReading) {
  auto [a, b] = UnixPair();
  // With only kClose in the mask, data written by the peer reports nothing. The peer's close gives
  // one close with error 0 under the id 1035 given here.
  ASSERT_EQ(0, Watch(a, 1035, kClose));
  WriteAll(b, "ignored");
  EXPECT_TRUE(Drain().empty());
  close(b);
  Forget(b);
  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(1035u, ms[0].msg);
  EXPECT_EQ(kClose, EventOf(ms[0].lparam));
  EXPECT_EQ(0, ErrorOf(ms[0].lparam));
}

TEST_F(EventsTest, PeerCloseWithoutCloseInMaskReportsNothingAndDoesNotSpin) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead));
  close(b);
  Forget(b);
  const uint64_t before = EventsWakeups();
  EXPECT_TRUE(Drain().empty());
  // Without kClose in the mask nothing is reported. At most one wakeup is allowed, so the loop
  // must not keep waking for the hang-up.
  EXPECT_LE(EventsWakeups() - before, 1u);
}

// --- connect ----------------------------------------------------------------

TEST_F(EventsTest, ConnectReportsSuccessThenWrite) {
  int err = -1;
  // Port 0 makes Listen pick a free port, which LocalPort reads back. On success err is 0.
  int l = Listen(kLoopback, 0, kMsgListen, 8, &err);
  ASSERT_GE(l, 0);
  EXPECT_EQ(0, err);
  owned_.push_back(l);
  uint16_t port = LocalPort(l);
  ASSERT_NE(0, port);

  int c = ConnectAsync(kLoopback, port, kMsgOther, kRead | kWrite | kConnect | kClose, &err);
  ASSERT_GE(c, 0);
  owned_.push_back(c);
  auto ms = Drain();
  ASSERT_EQ(1, Count(ms, c, kConnect));
  ASSERT_EQ(1, Count(ms, c, kWrite));
  std::vector<uint32_t> order;
  for (const Message& m : ms) {
    if (m.wparam != uintptr_t(c)) continue;
    EXPECT_EQ(kMsgOther, m.msg);
    EXPECT_EQ(0, ErrorOf(m.lparam));
    order.push_back(EventOf(m.lparam));
  }
  // The connect report must come before the write report, both for the same socket and both with
  // error 0. The listener sees one accept.
  EXPECT_EQ((std::vector<uint32_t>{kConnect, kWrite}), order);
  EXPECT_EQ(1, Count(ms, l, kAccept));
}

TEST_F(EventsTest, ConnectToRefusingPortReports10061) {
  // A bound socket that does not listen answers with a reset.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  raw_.push_back(holder);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  uint16_t port = LocalPort(holder);

  int err = -1;
  int c = ConnectAsync(kLoopback, port, kMsgOther, kRead | kWrite | kConnect | kClose, &err);
  ASSERT_GE(c, 0);
  owned_.push_back(c);
  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kMsgOther, ms[0].msg);
  EXPECT_EQ(kConnect, EventOf(ms[0].lparam));
  EXPECT_EQ(10061, ErrorOf(ms[0].lparam));
}

TEST_F(EventsTest, ConnectFromBoundLocalAddress) {
  int err = -1;
  int l = Listen(kLoopback, 0, kMsgListen, 8, &err);
  ASSERT_GE(l, 0);
  owned_.push_back(l);
  int bind_err = -1;
  // The extra arguments bind the client to a local address before connecting. The bind result
  // comes back in bind_err, 0 on success.
  int c = ConnectAsync(kLoopback, LocalPort(l), kMsgOther, kConnect, &err, kLoopback, &bind_err);
  ASSERT_GE(c, 0);
  owned_.push_back(c);
  EXPECT_EQ(0, bind_err);
  auto ms = Drain();
  ASSERT_EQ(1, Count(ms, c, kConnect));
}

// --- accept -----------------------------------------------------------------

TEST_F(EventsTest, AcceptReportsOneEventPerPendingCaller) {
  int err = -1;
  int l = Listen(kLoopback, 0, kMsgListen, 8, &err);
  ASSERT_GE(l, 0);
  owned_.push_back(l);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  sa.sin_port = htons(LocalPort(l));
  std::vector<uint16_t> client_ports;
  // Three blocking clients connect before any Accept runs, so all three wait in the backlog at
  // once.
  for (int i = 0; i < 3; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    raw_.push_back(c);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    client_ports.push_back(LocalPort(c));
  }

  // Unanswered, the listener reports once however many wait.
  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kMsgListen, ms[0].msg);
  EXPECT_EQ(kAccept, EventOf(ms[0].lparam));

  // Each Accept re-arms: one more report per caller still waiting.
  int accepts = 1;
  std::vector<uint16_t> seen;
  for (;;) {
    uint32_t ip = 0;
    uint16_t port = 0;
    int s = Accept(l, &ip, &port, &err);
    ASSERT_GE(s, 0);
    owned_.push_back(s);
    EXPECT_EQ(kLoopback, ip);
    seen.push_back(port);
    EXPECT_NE(0, fcntl(s, F_GETFL) & O_NONBLOCK);
    auto more = Drain();
    if (more.empty()) break;
    ASSERT_EQ(1u, more.size());
    EXPECT_EQ(kAccept, EventOf(more[0].lparam));
    ++accepts;
  }
  EXPECT_EQ(3, accepts);
  EXPECT_EQ(client_ports, seen);

  // Nobody else waits: Accept would block.
  EXPECT_EQ(-1, Accept(l, nullptr, nullptr, &err));
  EXPECT_EQ(10035, err);
}

TEST_F(EventsTest, ListenOnTakenPortReports10048) {
  int err = -1;
  int l = Listen(kLoopback, 0, kMsgListen, 8, &err);
  ASSERT_GE(l, 0);
  owned_.push_back(l);
  // Listening again on a port that is already taken fails with -1 and 10048.
  EXPECT_EQ(-1, Listen(kLoopback, LocalPort(l), kMsgListen, 8, &err));
  EXPECT_EQ(10048, err);
}

// --- moving and closing sockets with events queued -----------------------------

TEST_F(EventsTest, MovedSocketKeepsQueuedEventsUnderItsNewNumber) {
  int err = -1;
  int l = Listen(kLoopback, 0, kMsgListen, 8, &err);
  ASSERT_GE(l, 0);
  owned_.push_back(l);
  int c = ConnectAsync(kLoopback, LocalPort(l), 1034, kConnect | kWrite | kClose, &err);
  ASSERT_GE(c, 0);
  owned_.push_back(c);

  // Connect and write are queued together; the handler of the first moves
  // the socket to close notifications under another number.
  Message m;
  // The do-while skips the listener's accept report and any other message until one arrives for c.
  do m = Next();
  while (m.wparam != uintptr_t(c));
  EXPECT_EQ(1034u, m.msg);
  ASSERT_EQ(kConnect, EventOf(m.lparam));
  // The new mask holds only kClose, yet the write already queued is still delivered, now under id
  // 1035. Re-watching relabels queued events and does not filter them by the new mask.
  ASSERT_EQ(0, Watch(c, 1035, kClose));

  auto ms = Drain();
  ASSERT_EQ(1, Count(ms, c, kWrite));
  for (const Message& x : ms) {
    if (x.wparam == uintptr_t(c)) {
      EXPECT_EQ(1035u, x.msg);
    }
  }
}

TEST_F(EventsTest, MoveBetweenFamiliesWithReadQueued) {
  auto [a, b] = UnixPair();
  auto [c, d] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgOther, kRead | kClose));
  ASSERT_EQ(0, Watch(c, kMsgOther, kRead | kClose));
  WriteAll(b, "1");
  WriteAll(d, "2");
  WaitPending(a, 1);
  WaitPending(c, 1);
  // Both are ready when the queue looks: taking one leaves the other queued.
  Message first = Next();
  // Whichever socket's read was taken first, the other's read is still queued. Re-watching it
  // under kMsgConn changes the id of that queued message.
  int queued = first.wparam == uintptr_t(a) ? c : a;
  ASSERT_EQ(0, Watch(queued, kMsgConn, kRead | kClose));
  Message second = Next();
  EXPECT_EQ(uintptr_t(queued), second.wparam);
  EXPECT_EQ(kMsgConn, second.msg);
  EXPECT_EQ(kRead, EventOf(second.lparam));
}

TEST_F(EventsTest, ClosedSocketEventsAreDroppedEvenWhenNumberIsReused) {
  auto [a, b] = UnixPair();
  auto [c, d] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  ASSERT_EQ(0, Watch(c, kMsgConn, kRead | kClose));
  WriteAll(b, "1");
  WriteAll(d, "2");
  WaitPending(a, 1);
  WaitPending(c, 1);
  Message first = Next();
  const int victim = first.wparam == uintptr_t(a) ? c : a;

  // Close the socket whose read is queued; a new socket takes its number at once.
  ASSERT_EQ(0, CloseSocket(victim));
  Forget(victim);
  auto [e, f] = UnixPair();
  ASSERT_EQ(victim, e) << "descriptor number was not reused";
  ASSERT_EQ(0, Watch(e, kMsgOther, kRead | kClose));

  auto ms = Drain();
  EXPECT_EQ(0, Count(ms, victim, kRead)) << "stale read delivered to the new socket";
  // The new socket works normally.
  WriteAll(f, "fresh");
  ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kMsgOther, ms[0].msg);
  EXPECT_EQ(uintptr_t(e), ms[0].wparam);
  EXPECT_EQ(kRead, EventOf(ms[0].lparam));
}

TEST_F(EventsTest, ReusedNumberGetsNoStaleConnectOrWrite) {
  int err = -1;
  int l = Listen(kLoopback, 0, kMsgListen, 8, &err);
  ASSERT_GE(l, 0);
  owned_.push_back(l);
  int c = ConnectAsync(kLoopback, LocalPort(l), kMsgOther, kConnect | kWrite | kClose, &err);
  // c is not added to owned_ because it is closed below with CloseSocket. Its number then passes
  // to e, which UnixPair tracks.
  ASSERT_GE(c, 0);
  Message m;
  do m = Next();
  while (m.wparam != uintptr_t(c));
  ASSERT_EQ(kConnect, EventOf(m.lparam));
  // The write after the connect is queued; close and reuse the number.
  ASSERT_EQ(0, CloseSocket(c));
  auto [e, f] = UnixPair();
  ASSERT_EQ(c, e);
  ASSERT_EQ(0, Watch(e, kMsgConn, kRead | kClose));
  EXPECT_EQ(0, Count(Drain(), e, kWrite));
}

TEST_F(EventsTest, MaskZeroStopsAndWatchAgainResumes) {
  auto [a, b] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  // A mask of 0 stops reports without touching the data. Watching again reports the waiting data
  // once, under the new id.
  ASSERT_EQ(0, Watch(a, kMsgConn, 0));
  WriteAll(b, "data");
  EXPECT_TRUE(Drain().empty());
  // Data already waiting is reported when notifications come back.
  ASSERT_EQ(0, Watch(a, kMsgOther, kRead | kClose));
  auto ms = Drain();
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(kMsgOther, ms[0].msg);
  EXPECT_EQ(kRead, EventOf(ms[0].lparam));
}

TEST_F(EventsTest, WatchRejectsWhatIsNotAnOpenSocket) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  // 10038 is returned for a pipe, for a descriptor that has been closed and for kNoSocket. Other
  // tests show that a real socket gives 0.
  EXPECT_EQ(10038, Watch(p[0], kMsgConn, kRead));
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(10038, Watch(p[0], kMsgConn, kRead));
  EXPECT_EQ(10038, Watch(kNoSocket, kMsgConn, kRead));
}

// --- posts from threads --------------------------------------------------------

TEST_F(EventsTest, ThreadPostsArriveWithTheirRequestIds) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // wparam holds t * 1000 + i, so i < 1000 can be recovered, and the id alternates between
      // 1038 and 1039 with the parity of i. Only the order within one thread is checked; threads
      // may interleave freely.
      for (int i = 0; i < kEach; ++i) PostMsg(1038 + (i & 1), uintptr_t(t * 1000 + i), intptr_t(t));
    });
  }
  std::vector<int> next(kThreads, 0);
  int got = 0;
  Message m;
  while (got < kThreads * kEach && GetMessage(m, true, kArrive)) {
    ASSERT_TRUE(m.msg == 1038 || m.msg == 1039);
    int t = int(m.lparam);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    int i = int(m.wparam) - t * 1000;
    EXPECT_EQ(next[t], i) << "posts of one thread out of order";
    EXPECT_EQ(1038u + (i & 1), m.msg);
    next[t] = i + 1;
    ++got;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kEach, got);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(EventsTest, PostWakesAnUnboundedWait) {
  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PostMsg(kMsgCommand, 42, 7);
  });
  Message m;
  // A wait of -1 has no time bound. It returns only because the post from the other thread arrives
  // after 30 ms.
  ASSERT_TRUE(GetMessage(m, true, -1));
  poster.join();
  EXPECT_EQ(kMsgCommand, m.msg);
  EXPECT_EQ(42u, m.wparam);
  EXPECT_EQ(7, m.lparam);
}

// --- timers -------------------------------------------------------------------

TEST_F(EventsTest, TimersFireByIdUntilKilled) {
  // SetTimer takes an id and a period in milliseconds. Each tick arrives as kMsgTimer with the id
  // in wparam, and both timers run side by side.
  SetTimer(1029, 10);
  SetTimer(77, 15);
  int ticks1029 = 0, ticks77 = 0;
  Message m;
  while ((ticks1029 < 3 || ticks77 < 3) && GetMessage(m, true, kArrive)) {
    ASSERT_EQ(kMsgTimer, m.msg);
    if (m.wparam == 1029) {
      ++ticks1029;
    } else if (m.wparam == 77) {
      ++ticks77;
    } else {
      ADD_FAILURE() << "unknown timer " << m.wparam;
    }
  }
  EXPECT_GE(ticks1029, 3);
  EXPECT_GE(ticks77, 3);

  KillTimer(77);
  // After 77 is killed, the next eight messages must all belong to 1029. Once 1029 is killed too,
  // nothing arrives for 60 ms.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(GetMessage(m, true, kArrive));
    EXPECT_EQ(1029u, m.wparam) << "killed timer fired";
  }
  KillTimer(1029);
  EXPECT_TRUE(Drain(60).empty());
}

TEST_F(EventsTest, RestartingATimerPushesItsNextTickBack) {
  SetTimer(5, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Restarted before anything was taken: the tick that was due is gone.
  SetTimer(5, 60000);
  EXPECT_TRUE(Drain(100).empty());
  SetTimer(5, 10);
  EXPECT_EQ(5u, Next().wparam);
}

TEST_F(EventsTest, KilledTimerWaitingInQueueIsDropped) {
  PostMsg(kMsgCommand, 1, 0);
  // The 1 ms tick comes due during the 10 ms sleep and queues behind the command. KillTimer must
  // also remove a tick that is already waiting.
  SetTimer(9, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Message m = Next();  // the command; the due tick was queued behind it
  EXPECT_EQ(kMsgCommand, m.msg);
  KillTimer(9);
  EXPECT_TRUE(Drain(60).empty());
}

TEST_F(EventsTest, TimerHasAtMostOneMessageWaiting) {
  constexpr int kPosts = 30;
  for (int i = 0; i < kPosts; ++i) PostMsg(kMsgCommand, uintptr_t(i), 0);
  SetTimer(3, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The timer falls due again and again while its message waits behind the posts.
  std::vector<Message> ms;
  Message m;
  // Takes the 30 posts plus one more, sleeping 2 ms after each take so the timer keeps coming due.
  // Exactly one timer message must appear, and it must be the last: a timer never has a second
  // message queued.
  for (int i = 0; i <= kPosts; ++i) {
    ASSERT_TRUE(GetMessage(m, true, kArrive));
    ms.push_back(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  KillTimer(3);
  int timers = 0;
  for (const Message& x : ms) timers += x.msg == kMsgTimer;
  EXPECT_EQ(1, timers);
  EXPECT_EQ(kMsgTimer, ms.back().msg);
}

// --- taking messages -------------------------------------------------------------

TEST_F(EventsTest, EmptyQueueReturnsFalseWithAndWithoutWait) {
  Message m;
  // On an empty queue, taking without waiting, with a wait of 0 and with a wait of 20 ms all
  // return false.
  EXPECT_FALSE(GetMessage(m, false));
  EXPECT_FALSE(GetMessage(m, true, 0));
  EXPECT_FALSE(GetMessage(m, true, 20));
}

TEST_F(EventsTest, MessagesComeInPostingOrderAndQuitIsOrdinary) {
  PostMsg(kMsgCommand, 1, 0);
  // kMsgQuit gets no special treatment: it comes out in the order it was posted, between the two
  // commands.
  PostMsg(kMsgQuit, 0, 0);
  PostMsg(kMsgCommand, 2, 0);
  Message m;
  ASSERT_TRUE(GetMessage(m, false));
  EXPECT_EQ(1u, m.wparam);
  ASSERT_TRUE(GetMessage(m, false));
  EXPECT_EQ(kMsgQuit, m.msg);
  ASSERT_TRUE(GetMessage(m, false));
  EXPECT_EQ(2u, m.wparam);
  EXPECT_FALSE(GetMessage(m, false));
}

TEST_F(EventsTest, NestedPumpServesOtherSocketsWhileAHandlerWaits) {
  auto [a, b] = UnixPair();
  auto [c, d] = UnixPair();
  ASSERT_EQ(0, Watch(a, kMsgConn, kRead | kClose));
  ASSERT_EQ(0, Watch(c, kMsgOther, kRead | kClose));
  WriteAll(b, "outer");
  Message outer = Next();
  ASSERT_EQ(uintptr_t(a), outer.wparam);

  // The handler of `outer` pumps without waiting until the other socket and a
  // timer have been served.
  SetTimer(11, 5);
  WriteAll(d, "inner");
  bool inner_read = false, inner_timer = false;
  for (int i = 0; i < 5000 && !(inner_read && inner_timer); ++i) {
    Message m;
    if (!GetMessage(m, false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (m.msg == kMsgOther && m.wparam == uintptr_t(c)) inner_read = true;
    if (m.msg == kMsgTimer && m.wparam == 11) inner_timer = true;
  }
  KillTimer(11);
  EXPECT_TRUE(inner_read);
  EXPECT_TRUE(inner_timer);

  // Back in the outer handler: the read is answered and the loop goes on.
  char buf[16];
  // Answering the outer read re-arms a. Its next data gives exactly one read report.
  EXPECT_EQ(5, Recv(a, buf, sizeof buf));
  WriteAll(b, "again");
  EXPECT_EQ(1, Count(Drain(), a, kRead));
}

// --- error numbers ----------------------------------------------------------------

TEST(WsaErrorTest, MapsErrnoToWinsockNumbers) {
  // EWOULDBLOCK, EAGAIN and EINPROGRESS all map to 10035, and EPIPE maps like ECONNRESET to 10054.
  // The pair is listed even where EAGAIN and EWOULDBLOCK share a value.
  const std::pair<int, int> table[] = {
      {0, 0},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINPROGRESS, 10035},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {EACCES, 10013},
      {EINVAL, 10022},
      {EBADF, 10038},
      {ENOTSOCK, 10038},
      {ENOTCONN, 10057},
      {EMFILE, 10024},
      {ENOBUFS, 10055},
  };
  for (auto [e, w] : table) EXPECT_EQ(w, WsaError(e)) << "errno " << e;
}

TEST(WsaErrorTest, MapsResolverResults) {
  EXPECT_EQ(0, ResolverError(0));
  EXPECT_EQ(11001, ResolverError(EAI_NONAME));
  EXPECT_EQ(11002, ResolverError(EAI_AGAIN));
  EXPECT_EQ(11003, ResolverError(EAI_FAIL));
  // EAI_SYSTEM takes the errno from the second argument and maps it as WsaError would, so
  // ECONNREFUSED gives 10061.
  EXPECT_EQ(10061, ResolverError(EAI_SYSTEM, ECONNREFUSED));
}

TEST(WsaErrorTest, EventParamRoundTrips) {
  // The event and the error packed into one lparam come back unchanged, here kClose with 10054.
  intptr_t p = MakeEventParam(kClose, 10054);
  EXPECT_EQ(kClose, EventOf(p));
  EXPECT_EQ(10054, ErrorOf(p));
}

}  // namespace
}  // namespace plat
