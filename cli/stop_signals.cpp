#include "cli/stop_signals.h"

#include <unistd.h>

namespace pelmora::cli {

// Runs on the main thread.
CStopSignals::CStopSignals(std::atomic<int>& caught, platform::WindowHandle target,
                           std::uint32_t message, int exitBase)
    : caught(caught), target(target), message(message), exitBase(exitBase) {
  sigemptyset(&stopSet);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSet, signal);
  pthread_sigmask(SIG_BLOCK, &stopSet, &before);
  waiter = std::thread([this] { Wait(); });
}

// Runs on the main thread. The waiter is woken by a signal of the set sent to it alone.
CStopSignals::~CStopSignals() {
  closing = true;
  pthread_kill(waiter.native_handle(), SIGHUP);
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Runs on the waiter thread, asleep in sigwait until a signal of the set comes.
void CStopSignals::Wait() {
  for (;;) {
    int signal = 0;
    if (sigwait(&stopSet, &signal) != 0) continue;
    if (closing.load()) return;
    int none = 0;
    if (!caught.compare_exchange_strong(none, signal)) _exit(exitBase + signal);
    platform::PostWindowMessage(target, message, static_cast<platform::MessageParam>(signal), 0);
  }
}

}  // namespace pelmora::cli
