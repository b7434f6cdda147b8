/*
 * Checks timers that belong to the thread that starts them and fire only while that thread pumps
 * or runs its loop. They repeat until stopped, and a stop may come from the callback, the owner or
 * another thread. The tests count firings, stop the timer, then pump on to see that the count
 * stays put.
 */
#include "platform/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/message_loop.h"
#include "tests/platform/test_windows.h"

namespace pelmora::platform {
namespace {

using namespace std::chrono_literals;
using testing::PumpUntil;

// Runs on the calling thread: pumps for a while.
void PumpFor(std::chrono::milliseconds span) {
  // The condition never holds, so this pumps for the whole span and the false result is ignored.
  PumpUntil([] { return false; }, span);
}

TEST(ThreadTimer, FiresOnlyWhileTheOwnerPumps) {
  std::atomic<int> fired{0};
  const TimerId timer = StartThreadTimer(20, [&] { ++fired; });
  ASSERT_NE(timer, 0u);
  // Five periods pass without a pump, so nothing may fire.
  Sleep(100);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(PumpUntil([&] { return fired >= 2; }));
  StopThreadTimer(timer);
  const int seen = fired;
  PumpFor(80ms);
  EXPECT_EQ(fired, seen);
}

TEST(ThreadTimer, OneShotStopsItselfInItsCallback) {
  int fired = 0;
  TimerId timer = 0;
  timer = StartThreadTimer(10, [&] {
    ++fired;
    // The callback captures timer by reference, because the id is known only once the start
    // returns. It is set in time, since firing needs a later pump.
    StopThreadTimer(timer);
  });
  EXPECT_TRUE(PumpUntil([&] { return fired > 0; }));
  PumpFor(100ms);
  EXPECT_EQ(fired, 1);
  StopThreadTimer(timer);  // harmless again
  StopThreadTimer(0);
}

TEST(ThreadTimer, FiresOnTheOwningThreadOnly) {
  std::atomic<int> fired{0};
  std::thread::id firedOn;
  std::atomic<TimerId> timer{0};
  std::thread owner([&] {
    timer = StartThreadTimer(10, [&] {
      firedOn = std::this_thread::get_id();
      ++fired;
    });
    PumpUntil([&] { return fired > 0; });
    StopThreadTimer(timer);
  });
  // This thread's pumping does not run the other thread's timer.
  PumpFor(50ms);
  // Read before the join, which clears the thread object's id.
  const std::thread::id ownerId = owner.get_id();
  owner.join();
  EXPECT_EQ(firedOn, ownerId);
}

TEST(ThreadTimer, StoppedFromAnotherThreadNeverFiresEvenWhenAlreadyDue) {
  std::atomic<int> fired{0};
  const TimerId timer = StartThreadTimer(10, [&] { ++fired; });
  Sleep(60);  // due, but this thread has not pumped
  // The stop must also cancel the firing that is already due, or the pump below would deliver it.
  std::thread([timer] { StopThreadTimer(timer); }).join();
  PumpFor(60ms);
  EXPECT_EQ(fired, 0);
}

TEST(ThreadTimer, StopFromAnotherThreadWaitsForARunningCallback) {
  std::atomic<bool> inside{false}, finished{false}, finishedAtStop{false};
  std::atomic<TimerId> timer{0};
  std::thread owner([&] {
    timer = StartThreadTimer(10, [&] {
      inside = true;
      // Keeps the callback running long enough for the stop to arrive in the middle of it.
      Sleep(100);
      finished = true;
    });
    PumpUntil([&] { return finished.load(); });
  });
  while (!inside) Sleep(1);
  StopThreadTimer(timer);
  // Read right after the stop returns: true only if the stop waited out the callback.
  finishedAtStop = finished.load();
  owner.join();
  EXPECT_TRUE(finishedAtStop);
}

TEST(ThreadTimer, RunMessageLoopWakesForTimers) {
  int fired = 0;
  const auto start = std::chrono::steady_clock::now();
  const TimerId timer = StartThreadTimer(30, [&] {
    if (++fired == 3) PostQuitMessage(0);
  });
  EXPECT_EQ(RunMessageLoop(), 0);
  StopThreadTimer(timer);
  EXPECT_EQ(fired, 3);
  // Three periods of 30 ms make 90; the bound of 80 leaves room for coarse timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

}  // namespace
}  // namespace pelmora::platform
