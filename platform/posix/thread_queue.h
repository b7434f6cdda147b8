// The per-thread message queue behind the POSIX message windows: sent messages, posted
// messages, the quit request and the thread's timers, under one lock and one condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/message_loop.h"
#include "platform/message_window.h"
#include "platform/thread_checker.h"
#include "platform/thread_timer.h"

namespace pelmora::platform {

namespace posix {

using Clock = std::chrono::steady_clock;
class CThreadQueue;

struct CWindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  MessageParam wParam = 0;
  MessageLong lParam = 0;
};

// A message sent from another thread. The sender waits on its own queue until `done`.
struct CSentMessage {
  CWindowMessage body;
  std::shared_ptr<CThreadQueue> sender;
  bool done = false;       // guarded by sender's lock
  bool noReply = false;    // a notification: nobody waits for it, Complete does nothing
  MessageLong result = 0;  // guarded by sender's lock
};

struct CTimer {
  Clock::duration interval{};
  Clock::time_point due{};
  std::shared_ptr<const std::function<void()>> callback;
  bool firing = false;  // guarded by the owning queue's lock
};

// What the next dispatch step of a thread is.
struct CQueueItem {
  enum class Kind { NONE, SENT, POSTED, QUIT, TIMER } kind = Kind::NONE;
  std::shared_ptr<CSentMessage> sent;
  CWindowMessage posted;
  std::shared_ptr<CTimer> timer;
};

// Posted messages a thread's queue holds at the most, as on Windows (its default per-thread
// quota): a post beyond it fails, so code that posts must look at the result.
constexpr std::size_t POSTED_QUOTA = 10000;

// Thread rules: made on the thread that is to own it; the pushes and Complete on any thread;
// the takes and the waits on the owning thread (checked by owner). One lock guards the queues.
class CThreadQueue {
 public:
  explicit CThreadQueue(ThreadQueueId id) : id(id) { owner.Bind(); }
  const ThreadQueueId id;

  // Run on any thread (the pushes under the registry lock).
  void PushSent(std::shared_ptr<CSentMessage> message);
  // False (and nothing queued) when POSTED_QUOTA posted messages are already waiting.
  bool PushPosted(const CWindowMessage& message);
  void PushQuit(int exitCode);
  // Hands a send's result to its waiting sender.
  static void Complete(CSentMessage& message, MessageLong result);

  // Run on the owning thread.
  CQueueItem TakeNext();
  int TakeQuit();
  // Blocks until something may be ready: a message, a quit, or the next timer being due.
  void WaitForWork();
  // Blocks until `message` is done or a message is sent to this thread; the latter is returned.
  std::shared_ptr<CSentMessage> WaitForReplyOrSent(const CSentMessage& message);
  // Blocks until a message is sent to this thread or `deadline` passes.
  std::shared_ptr<CSentMessage> WaitForSent(Clock::time_point deadline);
  void FinishFiring(const std::shared_ptr<CTimer>& timer);

  // Run on any thread.
  void AddTimer(TimerId id, std::shared_ptr<CTimer> timer);
  // Removes the timer; returns it when its callback is running at this moment.
  std::shared_ptr<CTimer> RemoveTimer(TimerId id);
  bool IsFiring(const std::shared_ptr<CTimer>& timer);
  // Drops what is queued for a window; returns its pending sends for the caller to release.
  std::vector<std::shared_ptr<CSentMessage>> Purge(WindowHandle window);
  // Empties the queue at the thread's end; returns the pending sends.
  std::vector<std::shared_ptr<CSentMessage>> Retire();

 private:
  CThreadChecker owner;  // the thread the queue belongs to
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<CSentMessage>> sent;
  std::deque<CWindowMessage> posted;
  bool quitPending = false;
  int quitCode = 0;
  std::map<TimerId, std::shared_ptr<CTimer>> timers;
};

}  // namespace posix
}  // namespace pelmora::platform
