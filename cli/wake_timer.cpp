#include "cli/wake_timer.h"

#include <algorithm>
#include <utility>

namespace pelmora::cli {

namespace {
// The longest one wait is armed for; a later wake is reached by re-arming on the way.
constexpr std::chrono::milliseconds LONGEST_WAIT{std::chrono::hours(24)};
}  // namespace

CWakeTimer::CWakeTimer(std::function<void()> onWake) : onWake(std::move(onWake)) {}

CWakeTimer::~CWakeTimer() { Cancel(); }

void CWakeTimer::WakeAt(Clock::time_point when) {
  if (when == Clock::time_point::max()) return;
  if (timer != 0 && due <= when) return;
  Cancel();
  const Clock::time_point now = Clock::now();
  // Rounded up: the wake never comes before its time.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(when - now, Clock::duration::zero()));
  const auto armed = std::min<std::chrono::milliseconds>(wait, LONGEST_WAIT);
  timer = platform::StartThreadTimer(static_cast<unsigned>(armed.count()), [this] { Fire(); });
  due = when;
}

void CWakeTimer::Cancel() {
  platform::StopThreadTimer(std::exchange(timer, 0));
  due = Clock::time_point::max();
}

// Inside its message dispatch: one shot. A wait cut at
// LONGEST_WAIT is armed again for the rest.
void CWakeTimer::Fire() {
  const Clock::time_point when = due;
  Cancel();
  if (Clock::now() < when) {
    WakeAt(when);
    return;
  }
  onWake();
}

}  // namespace pelmora::cli
