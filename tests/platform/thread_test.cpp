/*
 * Follows a thread object from Create, which holds the body back, through Resume to Join or the
 * destructor, which wait for a resumed body. Join also serves messages sent to the waiting thread,
 * and does not block for a body that was never resumed or when called from the body itself.
 */
#include "platform/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/message_loop.h"
#include "platform/message_window.h"
#include "tests/platform/test_windows.h"

namespace pelmora::platform {
namespace {

using testing::CRecordingWindow;
using ::testing::ElementsAre;

TEST(Thread, RunsItsBodyOnlyAfterResume) {
  std::atomic<bool> ran{false};
  CThread thread;
  EXPECT_FALSE(thread.IsCreated());
  ASSERT_TRUE(thread.Create([&] { ran = true; }));
  EXPECT_TRUE(thread.IsCreated());
  // Gives a body that wrongly started early time to show itself.
  Sleep(50);
  EXPECT_FALSE(ran);
  thread.Resume();
  thread.Join();
  EXPECT_TRUE(ran);
}

TEST(Thread, NeverResumedIsDiscardedWithoutRunning) {
  std::atomic<bool> ran{false};
  {
    CThread thread;
    ASSERT_TRUE(thread.Create([&] { ran = true; }));
    thread.Join();  // returns at once
  }
  EXPECT_FALSE(ran);
}

TEST(Thread, JoinHandlesMessagesSentToTheWaitingThread) {
  CRecordingWindow window;
  window.Create();
  MessageLong result = 0;
  CThread thread;
  ASSERT_TRUE(thread.Create(
      [&] { result = SendWindowMessage(window.Handle(), FIRST_USER_MESSAGE, 0, 0); }));
  thread.Resume();
  // The body's send needs this thread to run the handler, so a Join that merely blocked would
  // deadlock.
  thread.Join();
  EXPECT_EQ(result, FIRST_USER_MESSAGE + 1000);
  EXPECT_THAT(window.Messages(), ElementsAre(FIRST_USER_MESSAGE));
}

TEST(Thread, DestructorJoinsAResumedThread) {
  std::atomic<bool> ran{false};
  {
    CThread thread;
    thread.Create([&] {
      // Keeps the body busy past the scope's end, so ran is true only if the destructor waited.
      Sleep(50);
      ran = true;
    });
    thread.Resume();
  }
  EXPECT_TRUE(ran);
}

TEST(Thread, ABodyMayDestroyItsOwnThreadObject) {
  std::atomic<bool> destroyed{false};
  auto* thread = new CThread;
  ASSERT_TRUE(thread->Create([&] {
    thread->Join();  // returns at once on the thread itself
    delete thread;
    destroyed = true;
  }));
  thread->Resume();
  // The thread object is gone, so there is nothing to join; the flag lives on this stack and must
  // be waited for.
  EXPECT_TRUE(WaitHandlingSentMessages([&] { return destroyed.load(); }, std::chrono::seconds(10)));
  Sleep(20);  // let the detached thread end before the test does
}

}  // namespace
}  // namespace pelmora::platform
