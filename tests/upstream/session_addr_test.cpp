// The addresses of an upstream connection: when the connect to one fails
// the engine goes on with the next, across families.
#include "upstream/sessions/session_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "conn/slots.h"
#include "core/messages.h"
#include "platform/events.h"
#include "tests/support/start_folder.h"
#include "upstream/sessions/session.h"

namespace {

TEST(SessionAddresses, Ipv6Literals) {
  std::string a;
  // A bare IPv6 literal is accepted and copied into a as given.
  EXPECT_TRUE(IsIpv6Literal("::1", &a));
  EXPECT_EQ(a, "::1");
  // The bracketed form is accepted too, and a receives it without the brackets.
  EXPECT_TRUE(IsIpv6Literal("[2001:db8::7]", &a));
  EXPECT_EQ(a, "2001:db8::7");
  // Refused: IPv4, host names, a half bracket, empty text, empty brackets and a non-hex group.
  for (const char* no : {"127.0.0.1", "news.example", "[::1", "::1]", "", "[]", "::g"})
    EXPECT_FALSE(IsIpv6Literal(no, &a)) << no;
}

TEST(SessionAddresses, AFailedConnectGoesOnWithTheNextAddress) {
  testsupport::StartFolder folder;
  ASSERT_TRUE(plat::EventsInit());
  // The slots are cleared so that the search below can only find the session started here.
  ResetAllSockets();
  // ::1 listens on a port where 127.0.0.1 does not.
  int l = socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  // The listener is kept IPv6-only. It binds port 0, and getsockname then reads back the port the
  // kernel chose.
  setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin6_port);

  AsRequest r;
  r.name = "dual.example";
  r.ip = inet_addr("127.0.0.1");
  r.port = port;
  r.downmode = kJobLoginOnly;
  // The request names only the IPv4 address and the port; a login-only job is enough to reach the
  // greeting.
  ASSERT_EQ(AsAction(r, kAsDownload), 0);
  int s = 1;
  while (s <= kMaxSlots && !(cs[s].sUse > 0 && cs[s].asHostName == "dual.example")) ++s;
  ASSERT_LE(s, kMaxSlots);
  // What a look-up of the name would have found, IPv4 first.
  AsSetAddresses(s, {"127.0.0.1", "::1"});
  plat::Message m;
  // Upstream messages are pumped until the slot leaves the connecting state or closes, or until
  // five seconds pass with no message.
  while (cs[s].sUse > 0 && cs[s].asMode == kAsConnecting && plat::GetMessage(m, true, 5000))
    if (m.msg == kMsgUpstream) AsProc(m.msg, m.wparam, m.lparam);
  EXPECT_EQ(cs[s].sUse, 1);
  EXPECT_EQ(cs[s].asMode, kAsGreeting) << "connected, waiting for the greeting";
  EXPECT_EQ(AsAddress6(s), "::1");
  // A pending connection on the listener proves that the session really reached ::1.
  pollfd p{l, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  int c = accept(l, nullptr, nullptr);
  EXPECT_GE(c, 0);
  CloseAllUpstream();
  if (c >= 0) close(c);
  close(l);
  plat::EventsShutdown();
}

}  // namespace
