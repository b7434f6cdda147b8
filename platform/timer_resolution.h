// CTimerResolution: while one lives, the system's sleeps and timers are as fine as asked.
//
// A Windows sleep of 1 or 10 ms otherwise rounds up to the system tick (about 15.6 ms), which
// would stretch every short pause of an exchange. The worker of a transfer holds one for the
// transfer's length. Elsewhere sleeps are already fine and this does nothing.
#pragma once

#ifdef _WIN32
#include <windows.h>
// timeapi.h needs the types of windows.h first.
#include <timeapi.h>
#endif

namespace pelmora::platform {

// Thread rules: any thread.
class CTimerResolution {
 public:
  explicit CTimerResolution(unsigned milliseconds = 1) {
#ifdef _WIN32
    granted = timeBeginPeriod(milliseconds) == TIMERR_NOERROR;
    period = milliseconds;
#else
    static_cast<void>(milliseconds);
#endif
  }
  ~CTimerResolution() {
#ifdef _WIN32
    if (granted) timeEndPeriod(period);
#endif
  }
  CTimerResolution(const CTimerResolution&) = delete;
  CTimerResolution& operator=(const CTimerResolution&) = delete;

 private:
#ifdef _WIN32
  bool granted = false;
  unsigned period = 1;
#endif
};

}  // namespace pelmora::platform
