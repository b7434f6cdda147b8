// CPeerWake: a wake flag and a condition variable.
#include "control/peer_wake.h"

namespace pelmora {

// Any thread.
void CPeerWake::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock);
    woken = true;
  }
  changed.notify_all();
}

// Any thread. The lock orders the notification after a waiter's test of its stop condition.
void CPeerWake::Interrupt() {
  { std::lock_guard<std::mutex> guard(lock); }
  changed.notify_all();
}

// Any thread.
void CPeerWake::Reset() {
  std::lock_guard<std::mutex> guard(lock);
  woken = false;
}

// Any thread.
bool CPeerWake::TakeWake() {
  std::lock_guard<std::mutex> guard(lock);
  const bool was = woken;
  woken = false;
  return was;
}

// Any thread.
bool CPeerWake::HasWake() {
  std::lock_guard<std::mutex> guard(lock);
  return woken;
}

// Runs on the calling thread.
bool CPeerWake::Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> guard(lock);
  const bool ended = changed.wait_for(guard, timeout, [&] { return woken || stop(); });
  woken = false;
  return ended;
}

}  // namespace pelmora
