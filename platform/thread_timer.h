// One-shot and periodic timers that belong to a thread and to no window.
#pragma once

#include <cstdint>
#include <functional>

namespace pelmora::platform {

using TimerId = std::uintptr_t;  // 0: no timer

// Runs on the thread that is to own the timer. The callback runs on that thread, only inside
// its message dispatch (PumpMessages, RunMessageLoop), every `milliseconds` until stopped.
// Returns 0 when the timer cannot be created.
TimerId StartThreadTimer(unsigned milliseconds, std::function<void()> callback);

// Callable from any thread. After it returns, the timer's callback never runs again. Harmless
// for 0 or an id that has already been stopped.
void StopThreadTimer(TimerId timer);

}  // namespace pelmora::platform
