// CPeerWake: how an engine's wait for its peer learns that it may end early.
//
// The host's thread wakes it when the running engine says that new bytes may end the wait it
// is in; a cancel interrupts it. A wake that came while nobody waited ends the next wait at
// once; a wait consumes the wake that ended it.
//
// Thread rules: every method may run on any thread; Wait blocks the calling thread. One lock
// guards the wake.
#pragma once

#include <chrono>
#include <functional>

#include "platform/annotated_mutex.h"

namespace pelmora {

class CPeerWake {
 public:
  // The next (or the current) wait ends.
  void Wake();
  // The current wait tests its stop condition again (a cancel).
  void Interrupt();
  // Forgets a wake nobody took (a new transfer begins).
  void Reset();
  // Takes a pending wake; true when there was one.
  bool TakeWake();
  // Whether a wake is pending (it stays).
  bool HasWake();
  // Blocks the calling thread until a wake (taken), stop()
  // answers true, or timeout passes. True when a wake or stop() ended it.
  bool Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop);

 private:
  platform::CMutex lock;
  platform::CConditionVariable changed;
  bool woken GUARDED_BY(lock) = false;
};

}  // namespace pelmora
