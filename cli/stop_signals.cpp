#include "cli/stop_signals.h"

namespace pelmora::cli {

CStopSignals::CStopSignals(std::atomic<int>& caught, platform::WindowHandle target,
                           std::uint32_t message, void (*endAtOnce)(int signal))
    : caught(caught), target(target), message(message), endAtOnce(endAtOnce) {
  sigemptyset(&stopSet);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSet, signal);
  pthread_sigmask(SIG_BLOCK, &stopSet, &before);
  waiter = std::thread([this] { Wait(); });
}

// The waiter is woken by a signal of the set sent to it alone.
CStopSignals::~CStopSignals() {
  closing = true;
  pthread_kill(waiter.native_handle(), SIGHUP);
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Asleep in sigwait until a signal of the set comes.
void CStopSignals::Wait() {
  for (;;) {
    int signal = 0;
    if (sigwait(&stopSet, &signal) != 0) continue;
    if (closing.load()) return;
    int none = 0;
    if (!caught.compare_exchange_strong(none, signal)) endAtOnce(signal);
    platform::PostWindowMessage(target, message, static_cast<platform::MessageParam>(signal), 0);
  }
}

}  // namespace pelmora::cli
