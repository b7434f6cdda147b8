// CWakeTimer: wakes the thread that owns it once, at a time it is given, inside that thread's
// message dispatch. Asked again for an earlier time it moves the wake forward; for a later one
// while armed it keeps the earlier. A thread that waits with it sleeps until something is due
// instead of looking at a fixed pace.
//
// Threads: an object belongs to the thread that makes it (the owning thread): every member
// runs there, and onWake is called there, inside its message dispatch.
#pragma once

#include <chrono>
#include <functional>

#include "platform/thread_timer.h"

namespace pelmora::cli {

class CWakeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // onWake runs on that thread when a wake is due.
  explicit CWakeTimer(std::function<void()> onWake);
  ~CWakeTimer();  // a wake still armed never comes
  CWakeTimer(const CWakeTimer&) = delete;
  CWakeTimer& operator=(const CWakeTimer&) = delete;

  // One wake at due or soon after; Clock::time_point::max() asks for
  // none (and leaves an armed one as it is).
  void WakeAt(Clock::time_point due);
  // No wake is armed any more.
  void Cancel();
  // Whether a wake is armed, and for when.
  bool Armed() const { return timer != 0; }
  Clock::time_point Due() const { return due; }

 private:
  void Fire();

  std::function<void()> onWake;
  platform::TimerId timer = 0;
  Clock::time_point due = Clock::time_point::max();
};

}  // namespace pelmora::cli
