/*
 * Checks how window messages travel between threads: a post waits in the owner's queue until that
 * thread pumps, while a send runs the handler on the owning thread and brings its result back to
 * the sender. The windows are recording ones, whose handler logs each message number and, with no
 * reaction set, returns that number plus 1000, so such a result proves the handler ran. A window
 * belongs to the thread that calls Create, so each test creates it on the thread meant to own it.
 * The later tests take windows and threads away while messages are queued or senders wait.
 */
#include "platform/message_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/message_loop.h"
#include "tests/platform/test_windows.h"

namespace pelmora::platform {
namespace {

using testing::CRecordingWindow;
using testing::CWindowThread;
using ::testing::ElementsAre;
using testing::PumpUntil;

// The numbers must stay consecutive: AHandlerMaySendBackToItsWaitingSender gets MSG_B by adding 1
// to MSG_A.
constexpr std::uint32_t MSG_A = FIRST_USER_MESSAGE + 1;
constexpr std::uint32_t MSG_B = FIRST_USER_MESSAGE + 2;
constexpr std::uint32_t MSG_C = FIRST_USER_MESSAGE + 3;

TEST(MessageWindow, PostedMessagesWaitForThePumpAndKeepTheirOrder) {
  CRecordingWindow window;
  ASSERT_TRUE(window.Create());
  ASSERT_NE(window.Handle(), 0u);
  EXPECT_TRUE(PostWindowMessage(window.Handle(), MSG_A, 0, 0));
  EXPECT_TRUE(PostWindowMessage(window.Handle(), MSG_B, 0, 0));
  EXPECT_TRUE(PostWindowMessage(window.Handle(), MSG_C, 0, 0));
  // Posting runs no handler, even on the owning thread.
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_TRUE(PumpMessages());
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_A, MSG_B, MSG_C));
}

TEST(MessageWindow, SendOnTheOwningThreadCallsTheHandlerAtOnce) {
  CRecordingWindow window;
  ASSERT_TRUE(window.Create());
  // The result mixes both parameters, so losing or swapping them shows: 4 and 2 give 42, swapped
  // they would give 24.
  window.SetReaction([](std::uint32_t, MessageParam w, MessageLong l) {
    return static_cast<MessageLong>(w) * 10 + l;
  });
  PostWindowMessage(window.Handle(), MSG_A, 0, 0);
  EXPECT_EQ(SendWindowMessage(window.Handle(), MSG_B, 4, 2), 42);
  // The posted message stays queued behind the send.
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_B));
  PumpMessages();
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_B, MSG_A));
}

TEST(MessageWindow, HandlesAreNeverReused) {
  WindowHandle first = 0;
  {
    // The inner scope destroys the first window before the second is created, when its handle
    // would be free for reuse.
    CRecordingWindow window;
    window.Create();
    first = window.Handle();
  }
  CRecordingWindow second;
  second.Create();
  EXPECT_NE(second.Handle(), first);
  // A stale handle must not reach the newer window.
  EXPECT_FALSE(PostWindowMessage(first, MSG_A, 0, 0));
}

TEST(MessageWindow, SendFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult) {
  CWindowThread owner;
  MessageLong result = 0;
  std::thread sender([&] { result = SendWindowMessage(owner.Handle(), MSG_A, 0, 0); });
  // The owner runs its own message loop, so this thread may block here; the join also makes the
  // plain variable result readable.
  sender.join();
  EXPECT_EQ(result, MSG_A + 1000);
  EXPECT_EQ(owner.Window().HandlerThread(), owner.Id());
}

TEST(MessageWindow, SentMessagesAreHandledBeforePostedOnes) {
  CRecordingWindow window;
  window.Create();
  PostWindowMessage(window.Handle(), MSG_A, 0, 0);
  std::atomic<bool> sendReturned{false};
  std::thread sender([&] {
    SendWindowMessage(window.Handle(), MSG_B, 0, 0);
    sendReturned = true;
  });
  // The send waits for this thread to dispatch; give it time to be queued.
  Sleep(100);
  // The sender is still blocked, because this thread has not dispatched anything since the send.
  EXPECT_FALSE(sendReturned);
  EXPECT_TRUE(PumpUntil([&] { return window.Messages().size() == 2; }));
  // Joining before the pump would hang, since the sender waits for this thread to handle its
  // message.
  sender.join();
  EXPECT_TRUE(sendReturned);
  EXPECT_THAT(window.Messages(), ElementsAre(MSG_B, MSG_A));
}

TEST(MessageWindow, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  constexpr int ROUNDS = 200;
  CRecordingWindow windowA, windowB;
  std::atomic<WindowHandle> handleA{0}, handleB{0};
  // Both windows exist before either thread sends. (The library's std::barrier can miss a
  // wake-up in the Windows builds, seen under load, so the threads meet on a counter.)
  std::atomic<int> created{0};
  std::atomic<int> resultsA{0}, resultsB{0};
  std::atomic<int> finished{0};
  auto body = [&](CRecordingWindow& mine, std::atomic<WindowHandle>& myHandle,
                  std::atomic<WindowHandle>& theirHandle, std::atomic<int>& results) {
    mine.Create();
    myHandle = mine.Handle();
    // Counted only after the handle is stored, so once the count is 2 each thread reads a valid
    // handle of the other.
    ++created;
    while (created < 2) std::this_thread::yield();
    for (int i = 0; i < ROUNDS; ++i) {
      // Neither thread pumps: each handles the other's send while waiting for its own.
      if (SendWindowMessage(theirHandle, MSG_A, 0, 0) == MSG_A + 1000) ++results;
    }
    // The thread that ends its rounds first goes on answering sends. If it destroyed its window at
    // once, the other's sends would return 0 and its count would stay below ROUNDS.
    ++finished;
    // The other thread may still be sending to this one.
    WaitHandlingSentMessages([&] { return finished == 2; }, std::chrono::seconds(30));
    mine.Destroy();
  };
  std::thread a([&] { body(windowA, handleA, handleB, resultsA); });
  std::thread b([&] { body(windowB, handleB, handleA, resultsB); });
  a.join();
  b.join();
  EXPECT_EQ(resultsA, ROUNDS);
  EXPECT_EQ(resultsB, ROUNDS);
}

TEST(MessageWindow, AHandlerMaySendBackToItsWaitingSender) {
  CRecordingWindow mine;
  mine.Create();
  const WindowHandle myHandle = mine.Handle();
  // Runs on the other thread and sends to the test thread, which is itself blocked in a send. That
  // inner send returns MSG_B + 1000, and the reaction adds 1.
  CWindowThread other([myHandle](std::uint32_t message, MessageParam, MessageLong) {
    return SendWindowMessage(myHandle, message + 1, 0, 0) + 1;
  });
  EXPECT_EQ(SendWindowMessage(other.Handle(), MSG_A, 0, 0), MSG_B + 1000 + 1);
  EXPECT_THAT(mine.Messages(), ElementsAre(MSG_B));
  // The test thread handled MSG_B without pumping, from inside its own wait.
  EXPECT_EQ(mine.HandlerThread(), std::this_thread::get_id());
}

TEST(MessageWindow, PostingOrSendingToADestroyedWindowReturnsAtOnce) {
  CRecordingWindow window;
  window.Create();
  const WindowHandle gone = window.Handle();
  // Queued while the window still exists, for the check at the end that it is never delivered.
  PostWindowMessage(gone, MSG_A, 0, 0);
  window.Destroy();
  EXPECT_EQ(window.Handle(), 0u);
  EXPECT_FALSE(PostWindowMessage(gone, MSG_B, 0, 0));
  EXPECT_EQ(SendWindowMessage(gone, MSG_B, 0, 0), 0);
  // Starts at -1 so that the 0 expected below can only come from the send.
  MessageLong fromOther = -1;
  std::thread([&] { fromOther = SendWindowMessage(gone, MSG_C, 0, 0); }).join();
  EXPECT_EQ(fromOther, 0);
  EXPECT_FALSE(PostWindowMessage(0, MSG_A, 0, 0));
  EXPECT_EQ(SendWindowMessage(0, MSG_A, 0, 0), 0);
  // The message queued before the window went is dropped.
  PumpMessages();
  EXPECT_TRUE(window.Messages().empty());
}

TEST(MessageWindow, DestroyingAWindowReleasesAWaitingSenderWithZero) {
  CRecordingWindow window;
  window.Create();
  const WindowHandle handle = window.Handle();
  std::atomic<bool> returned{false};
  MessageLong result = -1;
  std::thread sender([&] {
    result = SendWindowMessage(handle, MSG_A, 0, 0);
    returned = true;
  });
  Sleep(100);  // the send is queued; this thread does not dispatch it
  EXPECT_FALSE(returned);
  // Answers the queued send with 0 without running the handler, which is why no message is
  // recorded.
  window.Destroy();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(window.Messages().empty());
}

TEST(MessageWindow, OnDestroyCanStillReceiveSentMessages) {
  class CClosingWindow : public CRecordingWindow {
   protected:
    // The handle still works inside OnDestroy, and a send on the owning thread runs the handler
    // directly.
    void OnDestroy() override { result = SendWindowMessage(Handle(), MSG_C, 0, 0); }

   public:
    MessageLong result = 0;
  } window;
  window.Create();
  // Called explicitly because the base destructor's own Destroy comes too late: by then the
  // derived part is gone and its OnDestroy would not be reached.
  window.Destroy();
  EXPECT_EQ(window.result, MSG_C + 1000);
}

TEST(MessageWindow, WindowsOfAThreadThatEndedAreGone) {
  CRecordingWindow window;
  ThreadQueueId queue = 0;
  // The window object outlives the thread that created it.
  std::thread([&] {
    window.Create();
    queue = CurrentThreadQueueId();
  }).join();
  // The object keeps its old handle, so a nonzero value does not mean that the window can still be
  // reached.
  EXPECT_NE(window.Handle(), 0u);
  EXPECT_FALSE(PostWindowMessage(window.Handle(), MSG_A, 0, 0));
  EXPECT_EQ(SendWindowMessage(window.Handle(), MSG_A, 0, 0), 0);
  EXPECT_FALSE(PostQuitMessageTo(queue, 1));
  window.Destroy();  // harmless now
  EXPECT_TRUE(window.Messages().empty());
}

TEST(MessageWindow, AThreadEndingWithASendQueuedReleasesTheSender) {
  CRecordingWindow window;
  std::atomic<WindowHandle> handle{0};
  std::atomic<bool> leave{false};
  std::thread owner([&] {
    window.Create();
    handle = window.Handle();
    while (!leave) Sleep(1);  // never dispatches
  });
  while (handle == 0) Sleep(1);
  MessageLong result = -1;
  std::thread sender([&] { result = SendWindowMessage(handle, MSG_A, 0, 0); });
  // Lets the send get queued before the owner leaves. A later send would also return 0, but only
  // because the window was already gone.
  Sleep(50);
  leave = true;
  owner.join();
  sender.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace pelmora::platform
