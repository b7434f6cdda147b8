// COneShotTimeout: a thread timer that fires once, and the flag the waits test.
#include "control/one_shot_timeout.h"

#include <utility>

namespace pelmora {

platform::TimerId COneShotTimeout::CState::Forget() {
  platform::CMutexLock guard(lock);
  // The new number disowns whatever was begun under the old one: a late callback, or a Start that
  // has not yet stored its timer.
  ++generation;
  running = false;
  return std::exchange(timer, 0);
}

platform::TimerId COneShotTimeout::CState::ForgetIf(std::uint64_t expected) {
  platform::CMutexLock guard(lock);
  // If a timer was armed under generation 5 and a Stop made it 6, its callback gets 0 here and
  // leaves a newer timeout running.
  if (generation != expected) return 0;
  ++generation;
  running = false;
  return std::exchange(timer, 0);
}

COneShotTimeout::COneShotTimeout() : state(std::make_shared<CState>()) {}

COneShotTimeout::~COneShotTimeout() { Stop(); }

void COneShotTimeout::Start(std::uint32_t milliseconds) {
  platform::StopThreadTimer(state->Forget());
  std::uint64_t generation = 0;
  {
    platform::CMutexLock guard(state->lock);
    generation = state->generation;
  }
  // Weak, so a pending callback does not keep the state alive and does nothing once the state is
  // gone.
  const std::weak_ptr<CState> weak = state;
  const platform::TimerId started = platform::StartThreadTimer(milliseconds, [weak, generation] {
    if (const std::shared_ptr<CState> shared = weak.lock()) {
      platform::StopThreadTimer(shared->ForgetIf(generation));  // one shot
    }
  });
  // Forget has already cleared the running flag, so without a timer IsRunning stays false.
  if (started == 0) return;
  {
    platform::CMutexLock guard(state->lock);
    // The timer was started outside the lock, so a Stop may have come in between; storing it then
    // would revive a stopped timeout.
    if (state->generation == generation) {
      state->timer = started;
      state->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      state->running = true;
      return;
    }
  }
  platform::StopThreadTimer(started);  // stopped or restarted meanwhile
}

void COneShotTimeout::Stop() { platform::StopThreadTimer(state->Forget()); }

bool COneShotTimeout::IsRunning() const { return state->running.load(); }

void COneShotTimeout::ExpireIfDue() {
  platform::TimerId due = 0;
  {
    platform::CMutexLock guard(state->lock);
    if (!state->running.load() || std::chrono::steady_clock::now() < state->deadline) return;
    // Makes the timer's own callback, if it still comes, miss in ForgetIf.
    ++state->generation;
    state->running = false;
    due = std::exchange(state->timer, 0);
  }
  platform::StopThreadTimer(due);
}

}  // namespace pelmora
