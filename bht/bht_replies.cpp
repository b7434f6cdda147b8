#include "bht/bht_replies.h"

namespace pelmora {

namespace {

constexpr std::int32_t REPLY_CHUNK = 2000;  // bytes taken per ReceiveBytes call
constexpr std::int32_t REPLY_LIMIT = 4096;  // reply bytes kept while a send waits

}  // namespace

// Arrivals while a send runs. The bytes are taken outside the lock and appended in bulk; only the
// newest REPLY_LIMIT are kept.
void CBhtReplies::Collect(CTransferLine& line) {
  std::uint8_t area[REPLY_CHUNK];
  for (;;) {
    const std::int32_t got = line.ReceiveBytes(area, REPLY_CHUNK);
    {
      const platform::CMutexLock guard(rxLock);
      rxBytes.AppendBytes(area, got);
      const std::int32_t excess = rxBytes.GetLength() - REPLY_LIMIT;
      if (excess > 0) rxBytes.RemoveFront(excess);
    }
    if (got < REPLY_CHUNK) return;
  }
}

bool CBhtReplies::IsEmpty() {
  const platform::CMutexLock guard(rxLock);
  return rxBytes.GetLength() == 0;
}

std::int32_t CBhtReplies::First() {
  const platform::CMutexLock guard(rxLock);
  return rxBytes.GetLength() == 0 ? -1 : rxBytes.GetAt(0);
}

void CBhtReplies::DropFirst() {
  const platform::CMutexLock guard(rxLock);
  rxBytes.RemoveFront(1);
}

void CBhtReplies::Clear() {
  const platform::CMutexLock guard(rxLock);
  rxBytes.Clear();
}

}  // namespace pelmora
