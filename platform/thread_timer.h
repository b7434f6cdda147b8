// One-shot and periodic timers that belong to a thread and to no window.
#pragma once

#include <cstdint>
#include <functional>

// Thread rules: StartThreadTimer runs on the thread that is to own the timer; StopThreadTimer
// on any thread.
namespace pelmora::platform {

using TimerId = std::uintptr_t;  // 0: no timer

// The callback runs on the owning thread, only inside
// its message dispatch (PumpMessages, RunMessageLoop), every `milliseconds` until stopped.
// Returns 0 when the timer cannot be created.
TimerId StartThreadTimer(unsigned milliseconds, std::function<void()> callback);

// After it returns, the timer's callback never runs again. Harmless
// for 0 or an id that has already been stopped.
void StopThreadTimer(TimerId timer);

}  // namespace pelmora::platform
