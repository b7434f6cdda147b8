// CPeerWake: how an engine's wait for its peer learns that it may end early.
//
// The host's thread wakes it when the running engine says that new bytes may end the wait it
// is in; a cancel interrupts it. A wake that came while nobody waited ends the next wait at
// once; a wait consumes the wake that ended it.
#pragma once

#include <chrono>
#include <functional>

#include "platform/annotated_mutex.h"

namespace pelmora {

class CPeerWake {
 public:
  // Any thread: the next (or the current) wait ends.
  void Wake();
  // Any thread: the current wait tests its stop condition again (a cancel).
  void Interrupt();
  // Any thread: forgets a wake nobody took (a new transfer begins).
  void Reset();
  // Any thread: takes a pending wake; true when there was one.
  bool TakeWake();
  // Any thread: whether a wake is pending (it stays).
  bool HasWake();
  // Runs on the calling thread, which is blocked meanwhile: until a wake (taken), stop()
  // answers true, or timeout passes. True when a wake or stop() ended it.
  bool Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop);

 private:
  platform::CMutex lock;
  platform::CConditionVariable changed;
  bool woken GUARDED_BY(lock) = false;
};

}  // namespace pelmora
