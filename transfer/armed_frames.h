// CArmedFrames: a sender's next frames, left in order to the arrival handler, which sends the
// first of them itself as soon as the receiver's answer that releases it arrives, so that the
// answer is taken where it arrives instead of after a wake of the worker. A sender that keeps
// several frames armed is woken only when they run low. The worker arms the frames, and takes
// them back before it sends anything itself, so that the line has one writer at a time.
//
// Thread rules: Arm, Gone, TakeGone and TakeBack on the worker; SendIfReleased on the thread
// that delivers arrivals. The queue, the count of frames gone and the send in progress are
// under armLock, which only this class takes; the frames themselves are the worker's, untouched
// by it while armed or being sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/annotated_mutex.h"
#include "serial/byte_buffer.h"
#include "transfer/engine_link.h"

namespace pelmora {

class CArmedFrames {
 public:
  // The most frames armed at once.
  static constexpr std::int32_t CAPACITY = 32;

  CArmedFrames() = default;
  CArmedFrames(const CArmedFrames&) = delete;
  CArmedFrames& operator=(const CArmedFrames&) = delete;

  // Arms frame behind those already armed; false (nothing armed) when CAPACITY are.
  bool Arm(const CByteBuffer& frame) EXCLUDES(armLock);
  // The frames that have gone since the last take; a frame still being sent is not among them.
  std::int32_t Gone() EXCLUDES(armLock);
  // As Gone, and counts them taken; the frames still armed stay armed.
  std::int32_t TakeGone() EXCLUDES(armLock);
  // Disarms every frame, waiting out a send in progress; how many went since the last take.
  std::int32_t TakeBack() EXCLUDES(armLock);

  // When a frame is armed and released() says the answer that releases it is there (and takes
  // it), the first armed frame goes through link. released runs under armLock; the send does
  // not, since a host that answers at once delivers the next arrival from inside it. The frames
  // still armed after it when one went, else none.
  template <typename Released>
  std::optional<std::int32_t> SendIfReleased(CEngineLink& link, Released released)
      EXCLUDES(armLock) {
    const CByteBuffer* frame = nullptr;
    std::int32_t left = 0;
    {
      const platform::CMutexLock guard(armLock);
      if (sending || armedCount == 0 || !released()) return std::nullopt;
      frame = queue[static_cast<std::size_t>(first)];
      first = (first + 1) % CAPACITY;
      left = --armedCount;
      sending = true;
    }
    link.Send(frame->Data(), frame->GetLength());
    NoteSent();
    return left;
  }

 private:
  void NoteSent() EXCLUDES(armLock);

  platform::CMutex armLock;
  platform::CConditionVariable sent;  // a send in progress has ended
  std::array<const CByteBuffer*, CAPACITY> queue GUARDED_BY(armLock){};
  std::int32_t first GUARDED_BY(armLock) = 0;       // the next to go
  std::int32_t armedCount GUARDED_BY(armLock) = 0;  // from first on
  std::int32_t goneCount GUARDED_BY(armLock) = 0;   // since the last take
  bool sending GUARDED_BY(armLock) = false;         // the arrivals' thread is sending one
};

}  // namespace pelmora
