// The process-wide registry behind the POSIX message windows: it maps window handles, thread
// ids and timer ids to their queues, and holds the dispatch steps shared by the loop and the
// windows.
//
// Locking: the registry lock may be held while a queue lock is taken, never the other way
// round; no lock of either kind is held while a handler or a timer callback runs. A send's
// completion takes only the sender's queue lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/posix/thread_queue.h"

namespace pelmora::platform {

// Reaches the protected handler of a window; only the dispatch code uses it.
class CWindowDispatch {
 public:
  // On the window's owning thread.
  static MessageLong Call(CMessageWindow* window, std::uint32_t message, MessageParam wParam,
                          MessageLong lParam);
};

namespace posix {

class CMessageRegistry {
 public:
  static CMessageRegistry& Instance();

  std::shared_ptr<CThreadQueue> NewQueue();
  void RetireQueue(const std::shared_ptr<CThreadQueue>& queue);
  std::shared_ptr<CThreadQueue> FindQueue(ThreadQueueId id);

  WindowHandle RegisterWindow(const std::shared_ptr<CThreadQueue>& owner, CMessageWindow* window);
  // Returns the window's owner queue, or nothing when the handle was not registered.
  std::shared_ptr<CThreadQueue> UnregisterWindow(WindowHandle handle);
  // The window object when `handle` is alive and owned by `owner`.
  CMessageWindow* FindWindow(WindowHandle handle, const std::shared_ptr<CThreadQueue>& owner);
  bool Post(const CWindowMessage& message);
  // Queues the send on the owner's queue; nothing when the window is gone. `direct` is set
  // (and nothing queued) when the sender owns the window.
  enum class SendRoute { GONE, DIRECT, QUEUED };
  SendRoute QueueSend(const std::shared_ptr<CSentMessage>& message, CMessageWindow** direct);
  bool PostQuit(ThreadQueueId thread, int exitCode);

  TimerId RegisterTimer(const std::shared_ptr<CThreadQueue>& owner);
  std::shared_ptr<CThreadQueue> UnregisterTimer(TimerId id);

 private:
  struct CWindowEntry {
    std::shared_ptr<CThreadQueue> owner;
    CMessageWindow* window = nullptr;
  };
  std::mutex mutex;
  WindowHandle nextWindow = 1;
  ThreadQueueId nextQueue = 1;
  TimerId nextTimer = 1;
  std::map<WindowHandle, CWindowEntry> windows;
  std::map<ThreadQueueId, std::shared_ptr<CThreadQueue>> queues;
  std::map<TimerId, std::shared_ptr<CThreadQueue>> timers;
};

// Runs on the calling thread: its queue, made on first use and retired when the thread ends.
const std::shared_ptr<CThreadQueue>& CurrentQueue();

// Run on the owning thread: one dispatch step each, without any lock held.
void DispatchSent(const std::shared_ptr<CThreadQueue>& self, CSentMessage& message);
void DispatchPosted(const std::shared_ptr<CThreadQueue>& self, const CWindowMessage& message);
void FireTimer(const std::shared_ptr<CThreadQueue>& self, const std::shared_ptr<CTimer>& timer);

}  // namespace posix
}  // namespace pelmora::platform
