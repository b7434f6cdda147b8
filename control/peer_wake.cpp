// CPeerWake: a wake flag and a condition variable.
#include "control/peer_wake.h"

namespace pelmora {

void CPeerWake::Wake() {
  {
    platform::CMutexLock guard(lock);
    woken = true;
  }
  changed.NotifyAll();
}

// Any thread. The lock orders the notification after a waiter's test of its stop condition.
void CPeerWake::Interrupt() {
  { platform::CMutexLock guard(lock); }
  changed.NotifyAll();
}

void CPeerWake::Reset() {
  platform::CMutexLock guard(lock);
  woken = false;
}

bool CPeerWake::TakeWake() {
  platform::CMutexLock guard(lock);
  const bool was = woken;
  woken = false;
  return was;
}

bool CPeerWake::HasWake() {
  platform::CMutexLock guard(lock);
  return woken;
}

bool CPeerWake::Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::CMutexLock guard(lock);
  bool ended = woken || stop();
  while (!ended) {
    const bool notified = changed.WaitUntil(lock, deadline);
    ended = woken || stop();
    if (!notified) break;
  }
  woken = false;
  return ended;
}

}  // namespace pelmora
