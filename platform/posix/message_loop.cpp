#include "platform/message_loop.h"

#include <algorithm>
#include <thread>

#include "platform/posix/message_registry.h"

namespace pelmora::platform {

using posix::Clock;
using posix::CQueueItem;
using posix::CThreadQueue;
using posix::CurrentQueue;

namespace {

// How often a wait for a condition looks at it when nothing wakes the thread.
constexpr std::chrono::milliseconds DONE_POLL{2};

// Dispatches one sent or posted message or one timer.
void Dispatch(const std::shared_ptr<CThreadQueue>& self, CQueueItem& item) {
  switch (item.kind) {
    case CQueueItem::Kind::SENT:
      posix::DispatchSent(self, *item.sent);
      break;
    case CQueueItem::Kind::POSTED:
      posix::DispatchPosted(self, item.posted);
      break;
    case CQueueItem::Kind::TIMER:
      posix::FireTimer(self, item.timer);
      break;
    case CQueueItem::Kind::NONE:
    case CQueueItem::Kind::QUIT:
      break;
  }
}

}  // namespace

bool PumpMessages() {
  const std::shared_ptr<CThreadQueue> self = CurrentQueue();
  for (;;) {
    CQueueItem item = self->TakeNext();
    if (item.kind == CQueueItem::Kind::NONE) return true;
    if (item.kind == CQueueItem::Kind::QUIT) return false;
    Dispatch(self, item);
  }
}

int RunMessageLoop() {
  const std::shared_ptr<CThreadQueue> self = CurrentQueue();
  for (;;) {
    CQueueItem item = self->TakeNext();
    if (item.kind == CQueueItem::Kind::QUIT) return self->TakeQuit();
    if (item.kind == CQueueItem::Kind::NONE) {
      self->WaitForWork();
    } else {
      Dispatch(self, item);
    }
  }
}

void PostQuitMessage(int exitCode) { CurrentQueue()->PushQuit(exitCode); }

ThreadQueueId CurrentThreadQueueId() { return CurrentQueue()->id; }

bool PostQuitMessageTo(ThreadQueueId thread, int exitCode) {
  return posix::CMessageRegistry::Instance().PostQuit(thread, exitCode);
}

bool WaitHandlingSentMessages(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const std::shared_ptr<CThreadQueue> self = CurrentQueue();
  const Clock::time_point start = Clock::now();
  // Keep the deadline representable for "wait for ever" timeouts.
  const auto limit = std::min<Clock::duration>(timeout, std::chrono::hours(24 * 365 * 100));
  const Clock::time_point deadline = start + limit;
  for (;;) {
    if (done()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return done();
    if (auto incoming = self->WaitForSent(std::min(deadline, now + DONE_POLL))) {
      posix::DispatchSent(self, *incoming);
    }
  }
}

void Sleep(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace pelmora::platform
