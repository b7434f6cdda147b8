/*
 * Checks the mutex, its scoped lock and the condition variable from the outside, by what a second
 * thread can do at a given moment. A probe thread tries the lock and gives it back, which tells
 * held from free without disturbing the state under test. The waiting tests follow one protocol:
 * the flag changes under the lock, the notification comes after the release, and the waiter tests
 * the flag again after each wake-up.
 */
#include "platform/annotated_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pelmora::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs on the test's thread: whether another thread could take mutex right now.
bool FreeElsewhere(CMutex& mutex) {
  // A plain bool is enough: join orders the probe's write before the read in the return statement.
  bool taken = false;
  std::thread other([&] {
    if (mutex.TryLock()) {
      taken = true;
      // The probe gives the mutex back before its thread ends, so asking leaves a free mutex free.
      mutex.Unlock();
    }
  });
  other.join();
  return taken;
}

// A counter and its flag behind one lock, the way the channel's stores are kept.
struct CGuardedCount {
  CMutex lock;
  CConditionVariable changed;
  // GUARDED_BY lets Clang's thread safety analysis report an access made without the lock.
  int count GUARDED_BY(lock) = 0;
  bool ready GUARDED_BY(lock) = false;
};

TEST(AnnotatedMutex, LockAndTryLockExcludeOtherThreads) {
  CMutex mutex;
  EXPECT_TRUE(FreeElsewhere(mutex));
  mutex.Lock();
  EXPECT_FALSE(FreeElsewhere(mutex));
  mutex.Unlock();
  EXPECT_TRUE(FreeElsewhere(mutex));

  // Returning here keeps the Unlock below from running on a mutex that was never taken.
  if (!mutex.TryLock()) {
    ADD_FAILURE() << "TryLock refused a free mutex";
    return;
  }
  EXPECT_FALSE(FreeElsewhere(mutex));
  mutex.Unlock();
}

TEST(AnnotatedMutex, ScopedLockHoldsUntilTheEndOfItsScope) {
  CMutex mutex;
  {
    CMutexLock lock(mutex);
    EXPECT_FALSE(FreeElsewhere(mutex));
  }
  EXPECT_TRUE(FreeElsewhere(mutex));
}

TEST(AnnotatedMutex, ScopedLockSerialisesWriters) {
  CGuardedCount shared;
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20000;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        CMutexLock lock(shared.lock);
        // Reading and writing are separate steps: without exclusion two threads could both read 41
        // and both store 42, and the total would fall short of 8 * 20000 = 160000.
        const int seen = shared.count;
        shared.count = seen + 1;  // a lost update shows unless the lock excludes the others
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  CMutexLock lock(shared.lock);
  EXPECT_EQ(shared.count, THREADS * ROUNDS);
}

TEST(ConditionVariable, WaitReturnsWithTheLockHeldOnceNotified) {
  CGuardedCount shared;
  std::thread producer([&] {
    // The pause makes it likely that the main thread is already waiting. The result does not hang
    // on it, because the waiter tests ready before it sleeps.
    std::this_thread::sleep_for(milliseconds(20));
    {
      CMutexLock lock(shared.lock);
      shared.ready = true;
    }
    shared.changed.NotifyAll();
  });
  {
    CMutexLock lock(shared.lock);
    while (!shared.ready) shared.changed.Wait(shared.lock);
    EXPECT_TRUE(shared.ready);
    EXPECT_FALSE(FreeElsewhere(shared.lock));  // held again after the wait
  }
  EXPECT_TRUE(FreeElsewhere(shared.lock));  // and released once, by the scope
  producer.join();
}

TEST(ConditionVariable, WaitForGivesUpAtItsTimeWithTheLockHeld) {
  CGuardedCount shared;
  constexpr milliseconds LIMIT{60};
  const auto started = steady_clock::now();
  bool notified = true;
  {
    CMutexLock lock(shared.lock);
    // One fixed deadline for all turns of the loop, so a spurious wake-up cannot lengthen the
    // wait.
    const auto deadline = started + LIMIT;
    while (!shared.ready && (notified = shared.changed.WaitUntil(shared.lock, deadline))) {
    }
    EXPECT_FALSE(FreeElsewhere(shared.lock));
  }
  EXPECT_FALSE(notified);
  // Only the lower bound is checked, as a busy machine may wake the thread later.
  EXPECT_GE(steady_clock::now() - started, LIMIT);
  EXPECT_TRUE(FreeElsewhere(shared.lock));

  CMutexLock lock(shared.lock);
  bool notifiedFor = true;
  // Here each turn waits up to 5 ms afresh; the loop ends at the first wait that returns false.
  while (!shared.ready && (notifiedFor = shared.changed.WaitFor(shared.lock, milliseconds(5)))) {
  }
  EXPECT_FALSE(notifiedFor);
}

TEST(ConditionVariable, NotifyOneWakesAWaiter) {
  CGuardedCount shared;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    CMutexLock lock(shared.lock);
    while (!shared.ready) shared.changed.Wait(shared.lock);
    woke = true;
  });
  {
    CMutexLock lock(shared.lock);
    shared.ready = true;
  }
  shared.changed.NotifyOne();
  waiter.join();  // a lost notification would leave the waiter asleep: the suite's timeout
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace pelmora::platform
