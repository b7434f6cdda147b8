// Message dispatch for the calling thread: pumping, the quit request, and waits that keep
// handling sent messages.
//
// Thread rules: each function acts on the calling thread (its queue, its sleep), except
// PostQuitMessageTo, which any thread may call.
#pragma once

#include <chrono>
#include <functional>

namespace pelmora::platform {

// While the calling thread has a message queued (sent messages,
// posted messages, due timers), dispatches one; returns false as soon as a quit request is
// met (the quit stays pending for RunMessageLoop), true when the queue is empty.
bool PumpMessages();

// Dispatches messages, blocking while none are queued, until a
// quit request arrives; returns its exit code.
int RunMessageLoop();

// Asks the calling thread's RunMessageLoop to end with exitCode.
void PostQuitMessage(int exitCode);

// Asks the given thread's message loop to end; the id comes from
// CurrentThreadQueueId() on the thread to be stopped.
using ThreadQueueId = unsigned long;
ThreadQueueId CurrentThreadQueueId();
bool PostQuitMessageTo(ThreadQueueId thread, int exitCode);

// Blocks until done() returns true or the timeout passes, handling
// messages *sent* to this thread meanwhile (never posted ones). done() is tested whenever the
// thread wakes and at least every few milliseconds. Returns done()'s last value.
bool WaitHandlingSentMessages(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Sleeps without dispatching anything.
void Sleep(unsigned milliseconds);

}  // namespace pelmora::platform
