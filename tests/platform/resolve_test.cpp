// Name look-up on a thread: the answer comes back as a posted message that
// names its request.
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "platform/events.h"

namespace plat {
namespace {

constexpr uint32_t kOk = 1038, kFail = 1039;
// A safety net for the thread to answer, never a measure.
constexpr int kAnswer = 20000;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(EventsInit()); }
  void TearDown() override { EventsShutdown(); }
};

TEST_F(ResolveTest, AnswerCarriesItsRequestId) {
  ASSERT_TRUE(ResolveAsync("localhost", 0x1234507, kOk, kFail));
  Message m;
  ASSERT_TRUE(GetMessage(m, true, kAnswer));
  EXPECT_EQ(m.msg, kOk);
  EXPECT_EQ(m.wparam, 0x1234507u);
  EXPECT_EQ(uint32_t(m.lparam), htonl(INADDR_LOOPBACK));
}

TEST_F(ResolveTest, UnknownNameIsAResolverError) {
  ASSERT_TRUE(ResolveAsync("no-such-host.invalid", 77, kOk, kFail));
  Message m;
  ASSERT_TRUE(GetMessage(m, true, kAnswer));
  EXPECT_EQ(m.msg, kFail);
  EXPECT_EQ(m.wparam, 77u);
  EXPECT_GE(m.lparam, 11001);
  EXPECT_LE(m.lparam, 11004);
}

TEST(ResolveName, DottedAddressNeedsNoServer) {
  uint32_t ip = 0;
  EXPECT_EQ(ResolveName("127.0.0.2", &ip), 0);
  EXPECT_EQ(ip, htonl(0x7F000002));
}

}  // namespace
}  // namespace plat
