// The session engine's own rules that a black-box run cannot reach on
// demand: a look-up answer is used only by the request that asked for it,
// and the texts of failure codes.
#include "upstream/sessions/session.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "conn/slots.h"
#include "core/messages.h"
#include "platform/events.h"
#include "tests/support/start_folder.h"
#include "upstream/sessions/hosts.h"

namespace {

// A safety net for the resolver thread to answer, never a measure.
constexpr int kAnswer = 20000;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::EventsInit());
    ResetAllSockets();
  }
  void TearDown() override {
    CloseAllUpstream();
    plat::EventsShutdown();
  }
  // Starts a log-in-only connection to `name`; the slot it took.
  int Start(const std::string& name) {
    AsRequest r;
    r.name = name;
    r.port = 119;
    r.downmode = kJobLoginOnly;
    EXPECT_EQ(AsAction(r, kAsDownload), 0);
    for (int s = 1; s <= kMaxSlots; ++s)
      if (cs[s].sUse > 0 && cs[s].sMode == kSlotUpstream && cs[s].asHostName == name) return s;
    return 0;
  }
  testsupport::StartFolder folder_;
};

TEST_F(SessionTest, AnswerForAnEarlierClaimOfTheSlotIsDropped) {
  int s = Start("first.invalid");
  ASSERT_GT(s, 0);
  EXPECT_EQ(cs[s].asMode, kAsResolve);
  // The slot is given up while its look-up runs and claimed for another host.
  AsTimeout(s);
  EXPECT_LT(cs[s].sUse, 1);
  ASSERT_EQ(Start("second.invalid"), s);
  // Both answers, whatever order they come in; the older request is the one
  // with the smaller serial.
  plat::Message a, b;
  ASSERT_TRUE(plat::GetMessage(a, true, kAnswer));
  ASSERT_TRUE(plat::GetMessage(b, true, kAnswer));
  if ((a.wparam >> 8) > (b.wparam >> 8)) std::swap(a, b);
  for (const auto* m : {&a, &b}) {
    ASSERT_TRUE(m->msg == kMsgResolve || m->msg == kMsgResolve2);
    EXPECT_EQ(AsResolveSlot(m->wparam), s);
  }
  AsProc(a.msg, a.wparam, a.lparam);
  EXPECT_EQ(cs[s].sUse, 1) << "the first claim's answer changes nothing";
  EXPECT_EQ(cs[s].asMode, kAsResolve);
  EXPECT_EQ(cs[s].asHostName, "second.invalid");
  AsProc(b.msg, b.wparam, b.lparam);
  EXPECT_LT(cs[s].sUse, 1) << "the second claim's failure freed the slot";
}

TEST_F(SessionTest, ForgedAnswerDoesNotConnect) {
  int s = Start("pending.invalid");
  ASSERT_GT(s, 0);
  for (uint32_t serial : {0u, 12345u}) {
    AsProc(kMsgResolve, AsResolveRequest(s, serial), intptr_t(0x0100007F));
    EXPECT_EQ(cs[s].asMode, kAsResolve);
    EXPECT_EQ(cs[s].sIP, 0u);
  }
}

TEST(SessionTexts, FailureCodes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {400, "Service discontinued - Usually overload, quota exceeded or host is shutting down"},
      {480, "No Access for you - usually Username/Password wrong or missing"},
      {502, "No Access for you - usually Username/Password wrong or missing"},
      {10061, "Reject - HostComputer active, but no server program running"},
      {11001, "DNS - Hostname not found"},
      {19999, "Inactivity timeout"},
      {20203, "Host closes connection during mode-command"},
      {5, "Unusual error code - almost programming problem"},
      {481, "Unusual NNTP-error code - delivered from host"},
      {10999, "Unusual Winsock error code - almost programming problem"},
      {-7, "Unusual error code - almost programming problem"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GetSockError(c.code), c.text) << c.code;
}

TEST(SessionTexts, CutCrAndSizes) {
  EXPECT_EQ(CutCr("200 ready\r\n"), "200 ready");
  EXPECT_EQ(CutCr(std::string(300, 'a')), std::string(256, 'a'));
  EXPECT_EQ(CreateSize(999), "999");
  EXPECT_EQ(CreateSize(1500), "1.500 Kb");
  EXPECT_EQ(CreateSize(2500000), "2.500 Mb");
  EXPECT_EQ(CreateSize(3e9), "3.000 Gb");
}

}  // namespace
