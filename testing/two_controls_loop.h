// RunUntilBothEnd: the host's loop of two controls in one process (a sender and a receiver), as
// the benches drive them: the calling thread's message loop runs until both sides' transfer
// events have come, or a watchdog ends it after the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/message_loop.h"

namespace pelmora::testing {

// Runs on the host's thread of both controls. A side has `ended` (its event came) and `onEnd`
// (called after its event, on this thread). True when both ended within the limit.
template <typename Side>
bool RunUntilBothEnd(Side& one, Side& other, std::chrono::seconds limit) {
  const auto check = [&] {
    if (one.ended && other.ended) platform::PostQuitMessage(0);
  };
  one.onEnd = other.onEnd = check;
  const platform::ThreadQueueId loop = platform::CurrentThreadQueueId();
  std::mutex lock;
  std::condition_variable changed;
  bool over = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, limit, [&] { return over; })) platform::PostQuitMessageTo(loop, 1);
  });
  platform::RunMessageLoop();
  {
    const std::lock_guard<std::mutex> guard(lock);
    over = true;
  }
  changed.notify_all();
  watchdog.join();
  one.onEnd = other.onEnd = nullptr;
  return one.ended && other.ended;
}

}  // namespace pelmora::testing
