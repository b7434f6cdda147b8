// CStopSignals: SIGINT, SIGTERM and SIGHUP for a command that runs a message loop. The signals
// are blocked in every thread started after it and taken by one thread of its own, which
// sleeps in the kernel until one comes: the first is handed to the host's thread as a message
// to a window of its (a clean break), a second one, while that break is under way, is handed
// to a function that ends the process at once (the kernel releases the port and its lock).
// Nothing looks for a signal at a fixed pace.
//
// Threads: constructed and destroyed on the main thread, before any other thread is started
// and after they are done; the waiter thread is its own and only notes the first signal,
// posts it and calls the ending function for a second.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/message_window.h"

namespace pelmora::cli {

class CStopSignals {
 public:
  // The first signal is noted in caught (shared with a handler that takes the signals outside
  // this object's life) and posted to target as message, the signal's number as wParam; a
  // signal when caught is set already is handed to endAtOnce (which does not return).
  CStopSignals(std::atomic<int>& caught, platform::WindowHandle target, std::uint32_t message,
               void (*endAtOnce)(int signal));
  ~CStopSignals();  // the signals are delivered as before again
  CStopSignals(const CStopSignals&) = delete;
  CStopSignals& operator=(const CStopSignals&) = delete;

 private:
  void Wait();

  std::atomic<int>& caught;
  platform::WindowHandle target;
  std::uint32_t message;
  void (*endAtOnce)(int signal);
  sigset_t stopSet{};
  sigset_t before{};
  std::atomic<bool> closing{false};
  std::thread waiter;
};

}  // namespace pelmora::cli
