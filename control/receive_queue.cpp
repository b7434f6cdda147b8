#include "control/receive_queue.h"

#include <algorithm>

namespace pelmora {

// The caller holds the lock; std::mutex is not recursive, so this must not lock again.
void CReceiveQueue::Gather() {
  std::vector<std::uint8_t> arrived = source();
  if (remainder.empty()) {
    remainder.swap(arrived);
  } else {
    remainder.insert(remainder.end(), arrived.begin(), arrived.end());
  }
}

std::int32_t CReceiveQueue::Take(std::uint8_t* buffer, std::int32_t capacity) {
  platform::CMutexLock guard(lock);
  Gather();
  if (capacity <= 0 || remainder.empty()) return 0;
  const std::size_t count =
      std::min<std::size_t>(remainder.size(), static_cast<std::size_t>(capacity));
  std::copy_n(remainder.begin(), count, buffer);
  remainder.erase(remainder.begin(), remainder.begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<std::int32_t>(count);
}

std::string CReceiveQueue::TakeAll() {
  platform::CMutexLock guard(lock);
  Gather();
  std::string all(remainder.begin(), remainder.end());
  remainder.clear();
  return all;
}

void CReceiveQueue::Discard() {
  platform::CMutexLock guard(lock);
  Gather();
  remainder.clear();
}

std::int32_t CReceiveQueue::RemainderSize() {
  platform::CMutexLock guard(lock);
  return static_cast<std::int32_t>(remainder.size());
}

void CReceiveQueue::ClearRemainder() {
  platform::CMutexLock guard(lock);
  remainder.clear();
}

}  // namespace pelmora
