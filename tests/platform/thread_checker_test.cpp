/*
 * Checks an object that remembers one thread, and the assertions built on it. Asking IsCurrent
 * binds an unbound checker to the asking thread, Bind takes it over even when another thread holds
 * it, and IsBound and IsBoundHere only look. The assertions are tried twice: through functions
 * compiled with NDEBUG, where they do nothing, and in debug builds through death tests that match
 * the printed message.
 */
#include "platform/thread_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::platform {

// From thread_checker_ndebug.cpp, compiled with NDEBUG: the same assertions, compiled out.
void CallCheckedWithoutDebug(CThreadChecker& checker);
void CallUncheckedWithoutDebug(CThreadChecker& checker);

namespace {

// Runs on checker's thread (asserted).
[[maybe_unused]] constexpr int CHECKED_LINE = __LINE__ + 1;
void CheckedOperation(CThreadChecker& checker) { PELMORA_ASSERT_ON_THREAD(checker); }
// Runs on any thread but checker's (asserted).
[[maybe_unused]] constexpr int OFF_THREAD_LINE = __LINE__ + 1;
void OffThreadOperation(CThreadChecker& checker) { PELMORA_ASSERT_NOT_ON_THREAD(checker); }

// Runs on the test's thread: whether checker is current on a thread of its own.
bool IsCurrentElsewhere(const CThreadChecker& checker) {
  // Starts as true, so a false result can only be the other thread's answer.
  bool current = true;
  std::thread other([&] { current = checker.IsCurrent(); });
  other.join();
  return current;
}

TEST(ThreadChecker, BindsToTheFirstThreadThatAsks) {
  CThreadChecker checker;
  EXPECT_FALSE(checker.IsBound());
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_TRUE(checker.IsBound());
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_FALSE(IsCurrentElsewhere(checker));
  EXPECT_TRUE(checker.IsCurrent());  // the other thread's question did not move it
}

TEST(ThreadChecker, BindMovesItAndUnbindFreesItForTheNextThread) {
  CThreadChecker checker;
  std::thread worker([&] {
    // Binds to the worker, which then ends without unbinding.
    checker.Bind();
    EXPECT_TRUE(checker.IsCurrent());
  });
  worker.join();
  // The checker still belongs to the ended worker, and IsCurrent binds only when nobody holds it.
  EXPECT_FALSE(checker.IsCurrent());
  EXPECT_FALSE(checker.IsBoundHere());

  std::thread ending([&] {
    // Takes the checker over from the worker without an Unbind in between.
    checker.Bind();
    checker.Unbind();
  });
  ending.join();
  EXPECT_FALSE(checker.IsBound());
  EXPECT_TRUE(checker.IsCurrent());  // the next thread to ask binds
  EXPECT_TRUE(checker.IsBoundHere());
}

TEST(ThreadChecker, IsBoundHereNeverBinds) {
  CThreadChecker checker;
  EXPECT_FALSE(checker.IsBoundHere());
  EXPECT_FALSE(checker.IsBound());
}

TEST(ThreadChecker, OfManyFirstCallersExactlyOneBinds) {
  for (int round = 0; round < 20; ++round) {
    // Each round needs a fresh checker, since the race exists only until the first bind.
    CThreadChecker checker;
    // Holds the threads back until all eight exist, so that their first questions come close
    // together.
    std::atomic<bool> go{false};
    std::atomic<int> current{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The thread that binds gets true and the other seven get false, so the count ends at 1.
        if (checker.IsCurrent()) ++current;
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(current.load(), 1) << "round " << round;
  }
}

TEST(ThreadChecker, CompiledOutWithNdebugEvenOnTheWrongThread) {
  CThreadChecker checker;
  CallCheckedWithoutDebug(checker);
  EXPECT_FALSE(checker.IsBound());  // the checker is not even asked
  checker.Bind();
  // The wrong thread for the first assertion; the call after the join is on the bound thread,
  // wrong for the second.
  std::thread other([&] { CallCheckedWithoutDebug(checker); });
  other.join();
  CallUncheckedWithoutDebug(checker);
  EXPECT_TRUE(checker.IsBoundHere());
}

#ifndef NDEBUG
class ThreadCheckerDeath : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which suits tests that start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadCheckerDeath, OnTheRightThreadNothingHappens) {
  CThreadChecker checker;
  checker.Bind();
  CheckedOperation(checker);
  std::thread other([&] { OffThreadOperation(checker); });
  other.join();
}

// The expected line is CHECKED_LINE, which is __LINE__ + 1 where it is defined. CheckedOperation
// must therefore stay on the very next line, with its assertion on that same line; OFF_THREAD_LINE
// and OffThreadOperation are tied in the same way.
TEST_F(ThreadCheckerDeath, WrongThreadStopsNamingFunctionFileAndLine) {
  CThreadChecker checker;
  checker.Bind();
  // The block runs in a child process, so the stop does not end the test run. The thread is
  // started inside it for that reason.
  EXPECT_DEATH(
      {
        std::thread other([&] { CheckedOperation(checker); });
        other.join();
      },
      "CheckedOperation runs on the wrong thread \\(.*thread_checker_test\\.cpp:" +
          std::to_string(CHECKED_LINE) + "\\)");
}

TEST_F(ThreadCheckerDeath, NotOnThreadStopsOnTheBoundThread) {
  CThreadChecker checker;
  checker.Bind();
  EXPECT_DEATH(OffThreadOperation(checker),
               "OffThreadOperation must not run on this thread \\(.*thread_checker_test\\.cpp:" +
                   std::to_string(OFF_THREAD_LINE) + "\\)");
}
#endif

}  // namespace
}  // namespace pelmora::platform
