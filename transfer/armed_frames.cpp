/*
 * Keeps the armed frames as a ring of addresses and counts those sent, so the worker can add more
 * while arrivals drain it.
 */
#include "transfer/armed_frames.h"

#include <utility>

namespace pelmora {

bool CArmedFrames::Arm(const CByteBuffer& frame) {
  const platform::CMutexLock guard(armLock);
  if (armedCount == CAPACITY) return false;
  // With first 30 and armedCount 3, the slot is 33 % 32 = 1.
  queue[static_cast<std::size_t>((first + armedCount) % CAPACITY)] = &frame;
  ++armedCount;
  return true;
}

std::int32_t CArmedFrames::Gone() {
  const platform::CMutexLock guard(armLock);
  return goneCount;
}

std::int32_t CArmedFrames::TakeGone() {
  const platform::CMutexLock guard(armLock);
  return std::exchange(goneCount, 0);
}

std::int32_t CArmedFrames::TakeBack() {
  const platform::CMutexLock guard(armLock);
  while (sending) sent.Wait(armLock);
  // Waiting gives up armLock, so NoteSent has counted a frame in flight by now.
  armedCount = 0;
  first = 0;
  queue.fill(nullptr);
  return std::exchange(goneCount, 0);
}

void CArmedFrames::NoteSent() {
  {
    const platform::CMutexLock guard(armLock);
    sending = false;
    ++goneCount;
  }
  sent.NotifyAll();
}

}  // namespace pelmora
