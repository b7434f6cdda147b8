// The engine link on the fake host's virtual clock: how long a pass toward a deadline lasts, which
// pauses are made at all, and what stops a run's passes.
#include "transfer/engine_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "testing/fake_transfer_host.h"

namespace pelmora {
namespace {

using testing::CFakeTransferHost;
using CStepKind = CFakeTransferHost::CStepKind;

// Checks how the engine link turns deadlines, pauses and stop signals into passes on the host. The
// deadline table tests the arithmetic alone; the other tests attach a link to a fake host whose
// virtual clock moves by the length of each wait or pause, so exact times can be compared without
// real waiting. The host records its steps, which the tests read back to see what the link really
// asked for.
struct CPassCase {
  const char* what;
  std::int64_t moment;  // LINK_NO_DEADLINE: none
  std::int64_t now;
  std::uint32_t longest;
  std::uint32_t expected;
};

TEST(LinkDeadline, PassTowardIt) {
  const std::vector<CPassCase> cases = {
      {"none: the longest pass", LINK_NO_DEADLINE, 0, 500, 500},
      {"none, another longest", LINK_NO_DEADLINE, 123456, 250, 250},
      {"near: what is left", 1100, 1000, 500, 100},
      {"far: the longest pass", 5000, 1000, 500, 500},
      {"exactly the longest away", 1500, 1000, 500, 500},
      {"come just now: at once", 1000, 1000, 500, 0},
      {"long past: at once", 10, 1000, 500, 0},
      {"a negative clock", -100, -300, 500, 200},
  };
  for (const CPassCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The pass is the time left, held between 0 and the longest: 1100 - 1000 = 100 is used as it
    // is, 5000 - 1000 = 4000 is cut to 500, and 10 - 1000 gives 0.
    EXPECT_EQ(CLinkDeadline(c.moment).PassFrom(c.now, c.longest), c.expected);
  }
  EXPECT_FALSE(CLinkDeadline().IsSet());
  // An unset deadline has not passed even near the end of the clock's range, while a set one has
  // passed from its very moment on.
  EXPECT_FALSE(CLinkDeadline().HasPassed(INT64_MAX - 1));
  EXPECT_TRUE(CLinkDeadline(5).HasPassed(5));
  EXPECT_FALSE(CLinkDeadline(5).HasPassed(4));
}

class EngineLinkTest : public ::testing::Test {
 protected:
  EngineLinkTest() {
    host.UseVirtualClock();
    link.Attach(host, token, &breakFlag);
  }
  std::vector<CFakeTransferHost::CStep> Steps() const { return host.Steps(); }

  CFakeTransferHost host;
  std::shared_ptr<CCancelToken> token = std::make_shared<CCancelToken>();
  // The link is given this flag's address, so the flag is declared before the link and outlives
  // it.
  std::atomic<bool> breakFlag{false};
  CEngineLink link;
};

TEST_F(EngineLinkTest, PausesOfNoLengthAreNotMade) {
  link.Pause(0);
  link.Pause(7);
  host.turnaroundPauses = false;
  link.TurnaroundPause(10);
  host.turnaroundPauses = true;
  link.TurnaroundPause(10);
  host.turnaroundFixed = 3;
  link.TurnaroundPause(10);
  // The zero pause and the one made with turnaround pauses off leave no entry, and a fixed
  // turnaround of 3 replaces the 10 asked for. The clock therefore ends at 7 + 10 + 3 = 20.
  EXPECT_EQ(host.Pauses(), (std::vector<std::uint32_t>{7, 10, 3}));
  EXPECT_EQ(link.Now(), 20);
}

TEST_F(EngineLinkTest, PassesUntilADeadline) {
  ASSERT_TRUE(link.WaitUntil(link.DeadlineIn(120)));
  ASSERT_TRUE(link.WaitUntil(CLinkDeadline()));
  // WaitUntil makes one pass and returns, even if the deadline is still ahead: here 2000 ms are
  // left, but the pass ends after 300. Callers that need the whole time must repeat it. The start
  // moments below add up the earlier passes: 120, 120 + 500 = 620, 620 + 300 = 920.
  ASSERT_TRUE(link.WaitUntil(link.DeadlineIn(2000), 300));
  // A deadline that has come still makes a pass of 0, which takes a wake that is due.
  ASSERT_TRUE(link.WaitUntil(CLinkDeadline(0)));
  ASSERT_TRUE(link.LookPass());  // no step
  const std::vector<CFakeTransferHost::CStep> expected = {
      {CStepKind::WAIT, 0, 120, 120},
      {CStepKind::WAIT, 120, 500, 500},
      {CStepKind::WAIT, 620, 300, 300},
      {CStepKind::WAIT, 920, 0, 0},
  };
  EXPECT_EQ(Steps(), expected);
}

TEST_F(EngineLinkTest, WhatStopsThePasses) {
  struct CStopCase {
    const char* what;
    bool cancel;
    bool breakIt;
    bool goesOn;
  };
  const std::vector<CStopCase> cases = {
      {"neither", false, false, true},
      {"the engine's break", false, true, false},
      {"the run's token", true, false, false},
  };
  for (const CStopCase& c : cases) {
    SCOPED_TRACE(c.what);
    CFakeTransferHost caseHost;
    caseHost.UseVirtualClock();
    const auto caseToken = std::make_shared<CCancelToken>();
    std::atomic<bool> caseBreak{c.breakIt};
    // The token is cancelled before the link is attached, so the first look must already see it.
    if (c.cancel) caseToken->Cancel();
    CEngineLink caseLink;
    caseLink.Attach(caseHost, caseToken, &caseBreak);
    EXPECT_EQ(caseLink.Cancelled(), !c.goesOn);
    EXPECT_EQ(caseLink.LookPass(), c.goesOn);
    EXPECT_EQ(caseLink.WaitPass(40), c.goesOn);
    EXPECT_EQ(caseLink.PausePass(10), c.goesOn);
    // A false result from PausePass says that the run should stop, not that the pause was skipped.
    // The 40 ms wait is not listed among the pauses.
    EXPECT_EQ(caseHost.Pauses(),
              (std::vector<std::uint32_t>{10}));  // the pause is made all the same
  }
}

TEST(EngineLink, WithoutATokenOrBreakOnlyTheHostMatters) {
  CFakeTransferHost host;
  host.UseVirtualClock();
  CEngineLink link;
  // An unattached link has no host and reads its clock as 0.
  EXPECT_EQ(link.HostOrNull(), nullptr);
  EXPECT_EQ(link.Now(), 0);
  // A null token with no break flag is allowed and means that neither can cancel the run.
  link.Attach(host, nullptr);
  EXPECT_EQ(link.HostOrNull(), &host);
  EXPECT_FALSE(link.Cancelled());
  EXPECT_TRUE(link.WaitPass(25));
  EXPECT_EQ(link.Now(), 25);
}

}  // namespace
}  // namespace pelmora
