// The LAN class of IPv6 callers: link-local and unique-local addresses.
#include <gtest/gtest.h>

#include <string>

#include "server/access.h"

namespace {

TEST(Ipv6InLan, LinkLocalAndUniqueLocalOnly) {
  // Each case gives the expected result: 1 only for plain addresses in fe80::/10 and fc00::/7,
  // while site-local fec0, documentation, loopback, IPv4-mapped, bare IPv4 and a zone-suffixed
  // link-local address all give 0.
  const struct {
    const char* address;
    int lan;
  } cases[] = {
      {"fe80::1", 1},      {"febf::1", 1},
      {"fec0::1", 0},      {"fd12:3456::1", 1},
      {"fc00::", 1},       {"2001:db8::1", 0},
      {"::1", 0},          {"::ffff:192.168.1.2", 0},
      {"192.168.1.2", 0},  {"", 0},
      {"fe80::1%eth0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv6InLan(c.address), c.lan) << c.address;
}

}  // namespace
