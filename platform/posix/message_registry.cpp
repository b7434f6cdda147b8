#include "platform/posix/message_registry.h"

#include <utility>

namespace pelmora::platform {

MessageLong CWindowDispatch::Call(CMessageWindow* window, std::uint32_t message,
                                  MessageParam wParam, MessageLong lParam) {
  return window->OnMessage(message, wParam, lParam);
}

namespace posix {

// Never destroyed, so that threads ending during the process's exit
// still find it.
CMessageRegistry& CMessageRegistry::Instance() {
  static CMessageRegistry* registry = new CMessageRegistry;
  return *registry;
}

std::shared_ptr<CThreadQueue> CMessageRegistry::NewQueue() {
  std::lock_guard lock(mutex);
  auto queue = std::make_shared<CThreadQueue>(nextQueue++);
  queues[queue->id] = queue;
  return queue;
}

// Its windows and timers become unreachable, and every
// thread still waiting for a send to it is released with 0.
void CMessageRegistry::RetireQueue(const std::shared_ptr<CThreadQueue>& queue) {
  {
    std::lock_guard lock(mutex);
    queues.erase(queue->id);
    std::erase_if(windows, [&](const auto& entry) { return entry.second.owner == queue; });
    std::erase_if(timers, [&](const auto& entry) { return entry.second == queue; });
  }
  for (const auto& message : queue->Retire()) CThreadQueue::Complete(*message, 0);
}

std::shared_ptr<CThreadQueue> CMessageRegistry::FindQueue(ThreadQueueId id) {
  std::lock_guard lock(mutex);
  auto found = queues.find(id);
  return found == queues.end() ? nullptr : found->second;
}

WindowHandle CMessageRegistry::RegisterWindow(const std::shared_ptr<CThreadQueue>& owner,
                                              CMessageWindow* window) {
  std::lock_guard lock(mutex);
  WindowHandle handle = nextWindow++;
  windows[handle] = CWindowEntry{owner, window};
  return handle;
}

std::shared_ptr<CThreadQueue> CMessageRegistry::UnregisterWindow(WindowHandle handle) {
  std::lock_guard lock(mutex);
  auto found = windows.find(handle);
  if (found == windows.end()) return nullptr;
  std::shared_ptr<CThreadQueue> owner = std::move(found->second.owner);
  windows.erase(found);
  return owner;
}

CMessageWindow* CMessageRegistry::FindWindow(WindowHandle handle,
                                             const std::shared_ptr<CThreadQueue>& owner) {
  std::lock_guard lock(mutex);
  auto found = windows.find(handle);
  if (found == windows.end() || found->second.owner != owner) return nullptr;
  return found->second.window;
}

// The message is queued under the registry lock, so a window that is
// destroyed afterwards finds it in its queue and drops it.
bool CMessageRegistry::Post(const CWindowMessage& message) {
  std::lock_guard lock(mutex);
  auto found = windows.find(message.window);
  if (found == windows.end()) return false;
  return found->second.owner->PushPosted(message);
}

CMessageRegistry::SendRoute CMessageRegistry::QueueSend(
    const std::shared_ptr<CSentMessage>& message, CMessageWindow** direct) {
  std::lock_guard lock(mutex);
  auto found = windows.find(message->body.window);
  if (found == windows.end()) return SendRoute::GONE;
  if (found->second.owner == message->sender) {
    *direct = found->second.window;
    return SendRoute::DIRECT;
  }
  found->second.owner->PushSent(message);
  return SendRoute::QUEUED;
}

bool CMessageRegistry::PostQuit(ThreadQueueId thread, int exitCode) {
  std::lock_guard lock(mutex);
  auto found = queues.find(thread);
  if (found == queues.end()) return false;
  found->second->PushQuit(exitCode);
  return true;
}

TimerId CMessageRegistry::RegisterTimer(const std::shared_ptr<CThreadQueue>& owner) {
  std::lock_guard lock(mutex);
  TimerId id = nextTimer++;
  timers[id] = owner;
  return id;
}

std::shared_ptr<CThreadQueue> CMessageRegistry::UnregisterTimer(TimerId id) {
  std::lock_guard lock(mutex);
  auto found = timers.find(id);
  if (found == timers.end()) return nullptr;
  std::shared_ptr<CThreadQueue> owner = std::move(found->second);
  timers.erase(found);
  return owner;
}

namespace {

// Retires the thread's queue when the thread ends.
struct CQueueHolder {
  std::shared_ptr<CThreadQueue> queue;
  ~CQueueHolder() {
    if (queue) CMessageRegistry::Instance().RetireQueue(queue);
  }
};

thread_local CQueueHolder currentQueue;

}  // namespace

const std::shared_ptr<CThreadQueue>& CurrentQueue() {
  if (!currentQueue.queue) currentQueue.queue = CMessageRegistry::Instance().NewQueue();
  return currentQueue.queue;
}

// Runs on the owning thread; the window may have gone since the message was queued.
void DispatchSent(const std::shared_ptr<CThreadQueue>& self, CSentMessage& message) {
  MessageLong result = 0;
  const CWindowMessage& body = message.body;
  if (CMessageWindow* window = CMessageRegistry::Instance().FindWindow(body.window, self)) {
    try {
      result = CWindowDispatch::Call(window, body.message, body.wParam, body.lParam);
    } catch (...) {
      CThreadQueue::Complete(message, 0);  // never leave the sender waiting
      throw;
    }
  }
  CThreadQueue::Complete(message, result);
}

void DispatchPosted(const std::shared_ptr<CThreadQueue>& self, const CWindowMessage& message) {
  if (CMessageWindow* window = CMessageRegistry::Instance().FindWindow(message.window, self)) {
    CWindowDispatch::Call(window, message.message, message.wParam, message.lParam);
  }
}

void FireTimer(const std::shared_ptr<CThreadQueue>& self, const std::shared_ptr<CTimer>& timer) {
  try {
    (*timer->callback)();
  } catch (...) {
    self->FinishFiring(timer);
    throw;
  }
  self->FinishFiring(timer);
}

}  // namespace posix
}  // namespace pelmora::platform
