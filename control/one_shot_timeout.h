// COneShotTimeout: the one-shot timeout of one control (the BHT receive's closing waits).
//
// Start arms a timer of the starting thread (it fires only while that thread pumps its
// messages); when it fires, or once Stop is called from any thread, the timeout is no longer
// running and the timer never fires again. A Start while one is pending restarts the full
// interval. Each control has its own, so one control's wait is never started, stopped or
// shortened by another's.
//
// Thread rules: Start runs on the host's thread (the thread whose pump fires the timer);
// Stop, IsRunning and ExpireIfDue on any thread. The lock guards the pending timer; the
// platform timer is never stopped while the lock is held, so a stop from another thread
// cannot wait on a callback that waits on the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/annotated_mutex.h"
#include "platform/thread_timer.h"

namespace pelmora {

class COneShotTimeout {
 public:
  COneShotTimeout();
  ~COneShotTimeout();  // stops a pending timer
  COneShotTimeout(const COneShotTimeout&) = delete;
  COneShotTimeout& operator=(const COneShotTimeout&) = delete;

  void Start(std::uint32_t milliseconds);
  void Stop();
  bool IsRunning() const;
  // Ends a timeout whose time has passed, as its timer would in the thread's message dispatch
  // (for the control's own waits, which dispatch no posted messages).
  void ExpireIfDue();

 private:
  // What the timer's callback reaches: shared with it, so a callback cannot outlive it.
  struct CState {
    platform::CMutex lock;
    platform::TimerId timer GUARDED_BY(lock) = 0;
    std::chrono::steady_clock::time_point deadline GUARDED_BY(lock);
    std::uint64_t generation GUARDED_BY(lock) = 0;
    std::atomic<bool> running{false};
    // Forgets the pending timer (of the given generation, or any when none is given) and
    // returns it for stopping outside the lock.
    platform::TimerId Forget() EXCLUDES(lock);
    platform::TimerId ForgetIf(std::uint64_t expected) EXCLUDES(lock);
  };
  std::shared_ptr<CState> state;
};

}  // namespace pelmora
