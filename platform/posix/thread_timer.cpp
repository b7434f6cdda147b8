#include "platform/thread_timer.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/message_loop.h"
#include "platform/posix/message_registry.h"

namespace pelmora::platform {

using posix::CMessageRegistry;
using posix::CThreadQueue;
using posix::CTimer;

namespace {

// The shortest interval a timer runs at, as on Windows.
constexpr unsigned TIMER_MINIMUM_MS = 10;

}  // namespace

TimerId StartThreadTimer(unsigned milliseconds, std::function<void()> callback) {
  if (!callback) return 0;
  const std::shared_ptr<CThreadQueue>& self = posix::CurrentQueue();
  auto timer = std::make_shared<CTimer>();
  timer->interval = std::chrono::milliseconds(std::max(milliseconds, TIMER_MINIMUM_MS));
  timer->due = posix::Clock::now() + timer->interval;
  timer->callback = std::make_shared<const std::function<void()>>(std::move(callback));
  const TimerId id = CMessageRegistry::Instance().RegisterTimer(self);
  self->AddTimer(id, std::move(timer));
  return id;
}

// When the owning thread is inside the callback at this moment, another
// thread waits for it to return (handling its own sent messages meanwhile), so that no call of
// the callback is left running or about to run once this returns.
void StopThreadTimer(TimerId timer) {
  if (timer == 0) return;
  std::shared_ptr<CThreadQueue> owner = CMessageRegistry::Instance().UnregisterTimer(timer);
  if (!owner) return;
  std::shared_ptr<CTimer> firing = owner->RemoveTimer(timer);
  if (!firing || owner == posix::CurrentQueue()) return;
  while (
      !WaitHandlingSentMessages([&] { return !owner->IsFiring(firing); }, std::chrono::hours(1))) {
  }
}

}  // namespace pelmora::platform
