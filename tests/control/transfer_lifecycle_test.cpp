// The one transfer's states, serials and token (CTransferLifecycle), and the wake that ends a
// wait for the peer early (CPeerWake).
#include "control/transfer_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/peer_wake.h"
#include "transfer/transfer_codes.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t SEND = 1;
constexpr std::int32_t RECEIVE = 2;

// A step and what the lifecycle must show after it.
struct CStep {
  const char* what;
  std::function<void(CTransferLifecycle&)> act;
  ETransferState state;
  std::int32_t activeCode;
};

TEST(TransferLifecycle, StatesFollowOneTransferAndAnAbandon) {
  struct CCase {
    const char* what;
    std::vector<CStep> steps;
  };
  const auto begin = [](CTransferLifecycle& l) { EXPECT_TRUE(l.Begin(TRANSFER_YMODEM, SEND)); };
  const auto run = [](CTransferLifecycle& l) { l.Run(); };
  const auto end = [](CTransferLifecycle& l) { l.End(); };
  const auto finish = [](CTransferLifecycle& l) { l.Finish(); };
  const auto abandon = [](CTransferLifecycle& l) { l.Abandon(); };
  const auto busy = [](CTransferLifecycle& l) { EXPECT_FALSE(l.Begin(TRANSFER_BLOCK, RECEIVE)); };
  const CCase cases[] = {
      {"a transfer",
       {{"begin", begin, ETransferState::STARTING, RESULT_BUSY},
        {"a second begin", busy, ETransferState::STARTING, RESULT_BUSY},
        {"run", run, ETransferState::RUNNING, TRANSFER_YMODEM},
        {"a begin while running", busy, ETransferState::RUNNING, TRANSFER_YMODEM},
        {"end", end, ETransferState::ENDING, TRANSFER_YMODEM},
        {"a begin while ending", busy, ETransferState::ENDING, TRANSFER_YMODEM},
        {"finish", finish, ETransferState::IDLE, 0}}},
      {"abandoned while starting",
       {{"begin", begin, ETransferState::STARTING, RESULT_BUSY},
        {"abandon", abandon, ETransferState::ABANDONED, RESULT_BUSY},
        {"run: the arrivals still reach the engine", run, ETransferState::ABANDONED,
         TRANSFER_YMODEM},
        {"a begin while abandoned", busy, ETransferState::ABANDONED, TRANSFER_YMODEM},
        {"end", end, ETransferState::ABANDONED, TRANSFER_YMODEM},
        {"finish", finish, ETransferState::IDLE, 0}}},
      {"abandoned while ending",
       {{"begin", begin, ETransferState::STARTING, RESULT_BUSY},
        {"run", run, ETransferState::RUNNING, TRANSFER_YMODEM},
        {"end", end, ETransferState::ENDING, TRANSFER_YMODEM},
        {"abandon", abandon, ETransferState::ABANDONED, TRANSFER_YMODEM},
        {"finish", finish, ETransferState::IDLE, 0}}},
      {"an abandon while idle changes no state",
       {{"abandon", abandon, ETransferState::IDLE, 0},
        {"begin", begin, ETransferState::STARTING, RESULT_BUSY}}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    CTransferLifecycle lifecycle;
    for (const CStep& step : c.steps) {
      SCOPED_TRACE(step.what);
      step.act(lifecycle);
      EXPECT_EQ(lifecycle.State(), step.state);
      EXPECT_EQ(lifecycle.ActiveCode(), step.activeCode);
    }
  }
}

// A break that comes before the engine runs is not lost when it starts, and nothing clears it.
TEST(TransferLifecycle, ACancelWhileStartingHoldsForTheWholeTransfer) {
  CTransferLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.Cancel()) << "nothing to cancel while idle";
  ASSERT_TRUE(lifecycle.Begin(TRANSFER_BLOCK, RECEIVE));
  const std::shared_ptr<CCancelToken> token = lifecycle.Token();
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(token->IsCancelled());
  EXPECT_TRUE(lifecycle.Cancel());
  lifecycle.Run();
  EXPECT_TRUE(token->IsCancelled());
  EXPECT_TRUE(lifecycle.IsCancelled());
  lifecycle.End();
  const CTransferEnd end = lifecycle.Finish();
  EXPECT_TRUE(end.reported) << "a break is reported (with its result)";
  EXPECT_EQ(end.code, TRANSFER_BLOCK);
  EXPECT_EQ(end.direction, RECEIVE);
  // The next transfer has a fresh token; the old one stays set.
  ASSERT_TRUE(lifecycle.Begin(TRANSFER_BLOCK, SEND));
  EXPECT_FALSE(lifecycle.IsCancelled());
  EXPECT_NE(lifecycle.Token(), token);
  EXPECT_TRUE(token->IsCancelled());
}

// An abandoned transfer goes unreported, and so does the completion of one that had just
// ended; the next transfer reports again.
TEST(TransferLifecycle, AnAbandonSilencesItsTransferOnly) {
  CTransferLifecycle lifecycle;
  ASSERT_TRUE(lifecycle.Begin(TRANSFER_YMODEM, RECEIVE));
  lifecycle.Run();
  EXPECT_TRUE(lifecycle.Abandon());
  EXPECT_TRUE(lifecycle.IsCancelled());
  const CTransferEnd abandoned = lifecycle.Finish();
  EXPECT_FALSE(abandoned.reported);
  EXPECT_FALSE(lifecycle.IsReported(abandoned.serial));

  ASSERT_TRUE(lifecycle.Begin(TRANSFER_YMODEM, RECEIVE));
  lifecycle.Run();
  lifecycle.End();
  const CTransferEnd ended = lifecycle.Finish();
  EXPECT_TRUE(ended.reported);
  EXPECT_NE(ended.serial, abandoned.serial);
  EXPECT_TRUE(lifecycle.IsReported(ended.serial));
  // Its completion is still queued when the window goes.
  EXPECT_FALSE(lifecycle.Abandon());
  EXPECT_FALSE(lifecycle.IsReported(ended.serial));

  ASSERT_TRUE(lifecycle.Begin(TRANSFER_BHT, SEND));
  const CTransferEnd next = lifecycle.Finish();
  EXPECT_TRUE(next.reported);
  EXPECT_TRUE(lifecycle.IsReported(next.serial));
}

// Begin and Cancel from two threads while the worker runs its transfers: exactly one Begin
// wins each round, and every round ends idle (a race under the thread sanitizer besides).
TEST(TransferLifecycle, OneBeginWinsWhileAnotherThreadCancels) {
  CTransferLifecycle lifecycle;
  std::atomic<bool> done{false};
  std::thread breaker([&] {
    while (!done.load()) lifecycle.Cancel();
  });
  for (int round = 0; round < 2000; ++round) {
    int wins = 0;
    for (int attempt = 0; attempt < 3; ++attempt) wins += lifecycle.Begin(TRANSFER_BLOCK, SEND);
    ASSERT_EQ(wins, 1);
    lifecycle.Run();
    lifecycle.End();
    ASSERT_TRUE(lifecycle.Finish().reported);
    ASSERT_TRUE(lifecycle.IsIdle());
  }
  done = true;
  breaker.join();
}

// Runs on a helper thread: how long Wait took, and what it answered.
struct CTimedWait {
  bool ended = false;
  std::chrono::milliseconds took{0};
};

CTimedWait TimeWait(CPeerWake& wake, std::chrono::milliseconds timeout,
                    const std::function<bool()>& stop) {
  const auto started = std::chrono::steady_clock::now();
  CTimedWait timed;
  timed.ended = wake.Wait(timeout, stop);
  timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return timed;
}

TEST(PeerWake, AWakeOrAStopEndsTheWaitEarly) {
  struct CCase {
    const char* what;
    std::function<void(CPeerWake&, std::atomic<bool>&)> fromOtherThread;
  };
  const CCase cases[] = {
      {"a wake", [](CPeerWake& w, std::atomic<bool>&) { w.Wake(); }},
      {"a cancel and its interrupt",
       [](CPeerWake& w, std::atomic<bool>& stop) {
         stop = true;
         w.Interrupt();
       }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    CPeerWake wake;
    std::atomic<bool> stop{false};
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      c.fromOtherThread(wake, stop);
    });
    const CTimedWait timed = TimeWait(wake, 20s, [&] { return stop.load(); });
    other.join();
    EXPECT_TRUE(timed.ended);
    EXPECT_LT(timed.took, 10s) << "the wait ran to its timeout";
    EXPECT_FALSE(wake.HasWake()) << "the wait took its wake";
  }
}

TEST(PeerWake, AWakeBeforeTheWaitEndsTheNextWaitOnly) {
  CPeerWake wake;
  const auto never = [] { return false; };
  wake.Wake();
  const CTimedWait first = TimeWait(wake, 20s, never);
  EXPECT_TRUE(first.ended);
  EXPECT_LT(first.took, 10s);
  const CTimedWait second = TimeWait(wake, 30ms, never);
  EXPECT_FALSE(second.ended);
  EXPECT_GE(second.took, 30ms);
  // A new transfer forgets a wake nobody took.
  wake.Wake();
  wake.Reset();
  EXPECT_FALSE(wake.TakeWake());
}

}  // namespace
}  // namespace pelmora
