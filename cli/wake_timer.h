// CWakeTimer: wakes the thread that owns it once, at a time it is given, inside that thread's
// message dispatch. Asked again for an earlier time it moves the wake forward; for a later one
// while armed it keeps the earlier. A thread that waits with it sleeps until something is due
// instead of looking at a fixed pace.
#pragma once

#include <chrono>
#include <functional>

#include "platform/thread_timer.h"

namespace pelmora::cli {

class CWakeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs on the owning thread. onWake runs on that thread when a wake is due.
  explicit CWakeTimer(std::function<void()> onWake);
  ~CWakeTimer();  // a wake still armed never comes
  CWakeTimer(const CWakeTimer&) = delete;
  CWakeTimer& operator=(const CWakeTimer&) = delete;

  // Runs on the owning thread: one wake at due or soon after; Clock::time_point::max() asks for
  // none (and leaves an armed one as it is).
  void WakeAt(Clock::time_point due);
  // Runs on the owning thread: no wake is armed any more.
  void Cancel();
  // Runs on the owning thread: whether a wake is armed, and for when.
  bool Armed() const { return timer != 0; }
  Clock::time_point Due() const { return due; }

 private:
  void Fire();

  std::function<void()> onWake;
  platform::TimerId timer = 0;
  Clock::time_point due = Clock::time_point::max();
};

}  // namespace pelmora::cli
