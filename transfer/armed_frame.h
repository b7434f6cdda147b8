// CArmedFrame: a sender's next frame, left to the arrival handler, which sends it itself as soon
// as the receiver's answer that releases it arrives, so that the answer is taken where it arrives
// instead of after a wake of the worker. The worker arms the frame, and takes it back before it
// sends anything itself, so that the line has one writer at a time.
//
// Thread rules: Arm, HasGone and TakeBack on the worker; SendIfReleased on the thread that
// delivers arrivals. The state and the frame's address are under armLock, which only this class
// takes; the frame itself is the worker's, untouched while armed or being sent.
#pragma once

#include "platform/annotated_mutex.h"
#include "serial/byte_buffer.h"
#include "transfer/engine_link.h"

namespace pelmora {

class CArmedFrame {
 public:
  CArmedFrame() = default;
  CArmedFrame(const CArmedFrame&) = delete;
  CArmedFrame& operator=(const CArmedFrame&) = delete;

  void Arm(const CByteBuffer& frame) EXCLUDES(armLock);
  // Whether the frame has gone (it stays so until TakeBack).
  bool HasGone() EXCLUDES(armLock);
  // Disarms, waiting out a send in progress. True: the frame went.
  bool TakeBack() EXCLUDES(armLock);

  // When a frame is armed and released() says the answer that releases it is there (and takes
  // it), the frame goes through link. released runs under armLock; the send does not, since a
  // host that answers at once delivers the next arrival from inside it. True when it went.
  template <typename Released>
  bool SendIfReleased(CEngineLink& link, Released released) EXCLUDES(armLock) {
    const CByteBuffer* frame = nullptr;
    {
      const platform::CMutexLock guard(armLock);
      if (state != EState::ARMED || !released()) return false;
      state = EState::SENDING;
      frame = armed;
    }
    link.Send(frame->Data(), frame->GetLength());
    NoteSent();
    return true;
  }

 private:
  enum class EState {
    NONE,     // nothing armed
    ARMED,    // the releasing answer sends it
    SENDING,  // the arrivals' thread is sending it
    GONE      // the answer was taken and the frame is on the wire
  };
  void NoteSent() EXCLUDES(armLock);

  platform::CMutex armLock;
  platform::CConditionVariable sent;  // SENDING has become GONE
  EState state GUARDED_BY(armLock) = EState::NONE;
  const CByteBuffer* armed GUARDED_BY(armLock) = nullptr;
};

}  // namespace pelmora
