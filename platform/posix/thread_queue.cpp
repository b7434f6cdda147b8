#include "platform/posix/thread_queue.h"

#include <algorithm>
#include <utility>

namespace pelmora::platform::posix {

// Runs on any thread, under the registry lock.
void CThreadQueue::PushSent(std::shared_ptr<CSentMessage> message) {
  {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(message));
  }
  wake.notify_all();
}

// Runs on any thread, under the registry lock.
bool CThreadQueue::PushPosted(const CWindowMessage& message) {
  {
    std::lock_guard lock(mutex);
    if (posted.size() >= POSTED_QUOTA) return false;
    posted.push_back(message);
  }
  wake.notify_all();
  return true;
}

void CThreadQueue::PushQuit(int exitCode) {
  {
    std::lock_guard lock(mutex);
    quitPending = true;
    quitCode = exitCode;
  }
  wake.notify_all();
}

// Runs on any thread; the sender is waiting on its own queue.
void CThreadQueue::Complete(CSentMessage& message, MessageLong result) {
  if (message.noReply) return;
  CThreadQueue& sender = *message.sender;
  {
    std::lock_guard lock(sender.mutex);
    message.done = true;
    message.result = result;
  }
  sender.wake.notify_all();
}

// Sent messages first, then posted ones, then the quit request,
// then the timer that has been due longest.
CQueueItem CThreadQueue::TakeNext() {
  PELMORA_ASSERT_ON_THREAD(owner);
  CQueueItem item;
  std::lock_guard lock(mutex);
  if (!sent.empty()) {
    item.kind = CQueueItem::Kind::SENT;
    item.sent = std::move(sent.front());
    sent.pop_front();
    return item;
  }
  if (!posted.empty()) {
    item.kind = CQueueItem::Kind::POSTED;
    item.posted = posted.front();
    posted.pop_front();
    return item;
  }
  if (quitPending) {
    item.kind = CQueueItem::Kind::QUIT;
    return item;
  }
  const Clock::time_point now = Clock::now();
  std::shared_ptr<CTimer> due;
  for (auto& [id, timer] : timers) {
    if (!timer->firing && timer->due <= now && (!due || timer->due < due->due)) due = timer;
  }
  if (due) {
    due->firing = true;
    due->due = now + due->interval;
    item.kind = CQueueItem::Kind::TIMER;
    item.timer = std::move(due);
  }
  return item;
}

// Consumes the pending quit request.
int CThreadQueue::TakeQuit() {
  PELMORA_ASSERT_ON_THREAD(owner);
  std::lock_guard lock(mutex);
  quitPending = false;
  return quitCode;
}

void CThreadQueue::WaitForWork() {
  PELMORA_ASSERT_ON_THREAD(owner);
  std::unique_lock lock(mutex);
  if (!sent.empty() || !posted.empty() || quitPending) return;
  bool anyTimer = false;
  Clock::time_point next = Clock::time_point::max();
  for (auto& [id, timer] : timers) {
    if (timer->firing) continue;
    anyTimer = true;
    next = std::min(next, timer->due);
  }
  if (anyTimer) {
    wake.wait_until(lock, next);
  } else {
    wake.wait(lock);
  }
}

// Runs on the sending thread, which owns this queue.
std::shared_ptr<CSentMessage> CThreadQueue::WaitForReplyOrSent(const CSentMessage& message) {
  PELMORA_ASSERT_ON_THREAD(owner);
  std::unique_lock lock(mutex);
  wake.wait(lock, [&] { return message.done || !sent.empty(); });
  if (message.done) return nullptr;
  std::shared_ptr<CSentMessage> incoming = std::move(sent.front());
  sent.pop_front();
  return incoming;
}

std::shared_ptr<CSentMessage> CThreadQueue::WaitForSent(Clock::time_point deadline) {
  PELMORA_ASSERT_ON_THREAD(owner);
  std::unique_lock lock(mutex);
  wake.wait_until(lock, deadline, [&] { return !sent.empty(); });
  if (sent.empty()) return nullptr;
  std::shared_ptr<CSentMessage> incoming = std::move(sent.front());
  sent.pop_front();
  return incoming;
}

// Runs on the owning thread, after a timer's callback has returned.
void CThreadQueue::FinishFiring(const std::shared_ptr<CTimer>& timer) {
  PELMORA_ASSERT_ON_THREAD(owner);
  std::lock_guard lock(mutex);
  timer->firing = false;
}

void CThreadQueue::AddTimer(TimerId id, std::shared_ptr<CTimer> timer) {
  std::lock_guard lock(mutex);
  timers[id] = std::move(timer);
}

std::shared_ptr<CTimer> CThreadQueue::RemoveTimer(TimerId id) {
  std::shared_ptr<CTimer> timer;  // released after the lock: the callback may own anything
  std::lock_guard lock(mutex);
  auto found = timers.find(id);
  if (found == timers.end()) return nullptr;
  timer = std::move(found->second);
  timers.erase(found);
  return timer->firing ? timer : nullptr;
}

bool CThreadQueue::IsFiring(const std::shared_ptr<CTimer>& timer) {
  std::lock_guard lock(mutex);
  return timer->firing;
}

// Runs on any thread, after the window has left the registry.
std::vector<std::shared_ptr<CSentMessage>> CThreadQueue::Purge(WindowHandle window) {
  std::vector<std::shared_ptr<CSentMessage>> released;
  std::lock_guard lock(mutex);
  std::erase_if(posted, [&](const CWindowMessage& m) { return m.window == window; });
  std::erase_if(sent, [&](const std::shared_ptr<CSentMessage>& m) {
    if (m->body.window != window) return false;
    released.push_back(m);
    return true;
  });
  return released;
}

// Runs on the owning thread as it ends, after the queue has left the registry.
std::vector<std::shared_ptr<CSentMessage>> CThreadQueue::Retire() {
  std::map<TimerId, std::shared_ptr<CTimer>> dropped;  // released after the lock
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<CSentMessage>> released(sent.begin(), sent.end());
  sent.clear();
  posted.clear();
  dropped.swap(timers);
  return released;
}

}  // namespace pelmora::platform::posix
