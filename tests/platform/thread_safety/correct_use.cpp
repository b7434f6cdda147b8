// expect: clean
// Every form the channel and the engines use, without a warning.
#include <chrono>

#include "platform/annotated_mutex.h"

struct CShared {
  // Both takes outer and then inner, as declared here; the scoped locks release them in reverse.
  pelmora::platform::CMutex outer ACQUIRED_BEFORE(inner);
  pelmora::platform::CMutex inner;
  pelmora::platform::CConditionVariable changed;
  int count GUARDED_BY(outer) = 0;
  int held GUARDED_BY(inner) = 0;

  // The caller holds outer: Both through a scoped lock, TryGrow through TryLock.
  void Grow() REQUIRES(outer) { ++count; }
  void Both() EXCLUDES(outer, inner) {
    pelmora::platform::CMutexLock first(outer);
    pelmora::platform::CMutexLock second(inner);
    Grow();
    held = count;
  }
  bool WaitForCount(int wanted) EXCLUDES(outer) {
    pelmora::platform::CMutexLock lock(outer);
    // Fixed before the loop, so early wake-ups do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (count < wanted) {
      if (!changed.WaitUntil(outer, deadline)) return count >= wanted;
    }
    return true;
  }
  bool TryGrow() EXCLUDES(outer) {
    if (!outer.TryLock()) return false;
    Grow();
    outer.Unlock();
    return true;
  }
};

int main() {
  CShared shared;
  shared.Both();
  // Both leaves count at 1 and TryGrow makes it 2, so WaitForCount(1) returns without waiting.
  return shared.TryGrow() && shared.WaitForCount(1) ? 0 : 1;
}
