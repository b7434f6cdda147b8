/*
 * Exercises the calling thread's message queue: a pump that empties it without blocking, a loop
 * that runs until a quit, and a wait that serves sends but leaves posts queued. A posted message
 * stays with the thread that created the window until that thread pumps, while a send runs the
 * handler and brings back its result. The recording window logs a message inside its handler, so
 * the tests compare that log before and after a pump.
 */
#include "platform/message_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/message_window.h"
#include "tests/platform/test_windows.h"

namespace pelmora::platform {
namespace {

using namespace std::chrono_literals;
using testing::CRecordingWindow;
using testing::CWindowThread;
using ::testing::ElementsAre;
using testing::PumpUntil;

constexpr std::uint32_t MSG_A = FIRST_USER_MESSAGE + 1;
constexpr std::uint32_t MSG_B = FIRST_USER_MESSAGE + 2;
constexpr std::uint32_t MSG_NESTED = FIRST_USER_MESSAGE + 3;

TEST(MessageLoop, PumpTouchesOnlyTheCallingThreadsQueue) {
  CRecordingWindow mine;
  mine.Create();
  CRecordingWindow theirs;
  // Zero means the other thread has not created its window yet; this thread spins on it before
  // posting.
  std::atomic<WindowHandle> theirHandle{0};
  std::atomic<bool> pumpNow{false}, pumped{false};
  std::thread other([&] {
    theirs.Create();
    theirHandle = theirs.Handle();
    while (!pumpNow) Sleep(1);
    PumpMessages();
    pumped = true;
    theirs.Destroy();
  });
  while (theirHandle == 0) Sleep(1);
  PostWindowMessage(theirHandle, MSG_A, 0, 0);
  PostWindowMessage(mine.Handle(), MSG_B, 0, 0);
  EXPECT_TRUE(PumpMessages());
  EXPECT_THAT(mine.Messages(), ElementsAre(MSG_B));
  // The other thread is still spinning on pumpNow, so an entry here could only come from this
  // thread's pump.
  EXPECT_TRUE(theirs.Messages().empty());
  pumpNow = true;
  other.join();
  EXPECT_THAT(theirs.Messages(), ElementsAre(MSG_A));
}

TEST(MessageLoop, PumpStopsAtAQuitAndLeavesItForTheLoop) {
  CRecordingWindow window;
  window.Create();
  PostWindowMessage(window.Handle(), MSG_A, 0, 0);
  PostQuitMessage(7);
  EXPECT_FALSE(PumpMessages());
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_A));
  EXPECT_FALSE(PumpMessages());  // still pending
  // The quit is already queued, so the loop returns its code, 7, without blocking. Had a pump
  // above removed it, this call would wait forever.
  EXPECT_EQ(RunMessageLoop(), 7);
  // The loop consumed it.
  PostWindowMessage(window.Handle(), MSG_B, 0, 0);
  EXPECT_TRUE(PumpMessages());
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_A, MSG_B));
}

TEST(MessageLoop, HandlersMayPumpThemselves) {
  CRecordingWindow window;
  window.Create();
  const WindowHandle handle = window.Handle();
  std::vector<std::uint32_t> insideNested;
  window.SetReaction([&](std::uint32_t message, MessageParam, MessageLong) -> MessageLong {
    if (message == MSG_NESTED) {
      PostWindowMessage(handle, MSG_B, 0, 0);
      // A send from another thread reaches this thread while it pumps inside the handler.
      MessageLong fromOther = 0;
      // Join only after pumping: the send returns once this thread has handled MSG_A, so joining
      // first would deadlock.
      std::thread sender([&] { fromOther = SendWindowMessage(handle, MSG_A, 0, 0); });
      // The three are MSG_NESTED, logged before the reaction runs, the posted MSG_B and the sent
      // MSG_A. The last two may come in either order, so only the first entry is checked by
      // position.
      PumpUntil([&] { return window.Messages().size() == 3; });
      sender.join();
      insideNested = window.Messages();
      return fromOther;
    }
    return 1;
  });
  PostWindowMessage(handle, MSG_NESTED, 0, 0);
  EXPECT_TRUE(PumpMessages());
  ASSERT_EQ(insideNested.size(), 3u);
  EXPECT_EQ(insideNested[0], MSG_NESTED);
  EXPECT_THAT(window.Messages().size(), 3u);
}

TEST(MessageLoop, RunMessageLoopDispatchesUntilAQuitFromAnotherThread) {
  CWindowThread owner;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(PostWindowMessage(owner.Handle(), MSG_A, 0, 0));
  // With no reaction set, the handler returns the message plus 1000. This send also adds one entry
  // to the 50 posts, which makes 51.
  EXPECT_EQ(SendWindowMessage(owner.Handle(), MSG_B, 0, 0), MSG_B + 1000);
  // Stop posts the quit and joins, so the exit code and the log are final when they are read
  // below.
  owner.Stop(3);
  EXPECT_EQ(owner.ExitCode(), 3);
  // Every posted message was handled before the quit ended the loop.
  EXPECT_EQ(owner.Window().Messages().size(), 51u);
}

TEST(MessageLoop, WaitHandlingSentMessagesHandlesSentButNotPostedMessages) {
  CRecordingWindow window;
  window.Create();
  PostWindowMessage(window.Handle(), MSG_A, 0, 0);
  std::atomic<bool> replied{false};
  std::thread sender([&] {
    SendWindowMessage(window.Handle(), MSG_B, 0, 0);
    replied = true;
  });
  // MSG_B is handled inside this wait, since nothing else here dispatches. MSG_A was queued first
  // but stays until the pump.
  EXPECT_TRUE(WaitHandlingSentMessages([&] { return replied.load(); }, 10s));
  sender.join();
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_B));
  PumpMessages();
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_B, MSG_A));
}

TEST(MessageLoop, WaitHandlingSentMessagesEndsAtItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitHandlingSentMessages([] { return false; }, 50ms));
  // The bound is 5 ms below the timeout, to tolerate a wait that ends slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  // A condition that already holds wins even with no time to wait.
  EXPECT_TRUE(WaitHandlingSentMessages([] { return true; }, 0ms));
}

TEST(MessageLoop, QueueIdsDifferBetweenThreads) {
  ThreadQueueId other = 0;
  std::thread([&] { other = CurrentThreadQueueId(); }).join();
  EXPECT_NE(other, CurrentThreadQueueId());
  EXPECT_EQ(CurrentThreadQueueId(), CurrentThreadQueueId());
}

}  // namespace
}  // namespace pelmora::platform
