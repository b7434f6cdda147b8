/*
 * Hands one frame's address from the worker to the arrival thread, with the state under armLock
 * telling each side whether the frame is still pending.
 */
#include "transfer/armed_frame.h"

namespace pelmora {

void CArmedFrame::Arm(const CByteBuffer& frame) {
  const platform::CMutexLock guard(armLock);
  armed = &frame;
  state = EState::ARMED;
}

bool CArmedFrame::HasGone() {
  const platform::CMutexLock guard(armLock);
  return state == EState::GONE;
}

bool CArmedFrame::TakeBack() {
  const platform::CMutexLock guard(armLock);
  while (state == EState::SENDING) sent.Wait(armLock);
  // Read before the reset below, which would erase the answer.
  const bool went = state == EState::GONE;
  state = EState::NONE;
  armed = nullptr;
  return went;
}

void CArmedFrame::NoteSent() {
  {
    const platform::CMutexLock guard(armLock);
    state = EState::GONE;
  }
  sent.NotifyAll();
}

}  // namespace pelmora
