// CReceiveQueue: received bytes on their way from the channel to the engines. A take bounded
// by a count leaves the rest here, ahead of later arrivals; one lock covers the channel's take
// and the remainder, so calls from two threads never reorder, lose or duplicate a byte.
//
// Thread rules: every method may run on any thread (the worker, the host's thread, the
// channel's event thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"

namespace pelmora {

class CReceiveQueue {
 public:
  using Source = std::function<std::vector<std::uint8_t>()>;  // takes what has arrived
  explicit CReceiveQueue(Source source) : source(std::move(source)) {}

  // Copies at most capacity bytes, oldest first; returns the count.
  std::int32_t Take(std::uint8_t* buffer, std::int32_t capacity);
  // Everything pending.
  std::string TakeAll();
  // Drops everything pending.
  void Discard();
  // Bytes taken from the channel and not yet by a reader.
  std::int32_t RemainderSize();
  // Drops the remainder only (the channel's store is fresh after an open).
  void ClearRemainder();

 private:
  void Gather() REQUIRES(lock);
  Source source;
  platform::CMutex lock;
  std::vector<std::uint8_t> remainder GUARDED_BY(lock);
};

}  // namespace pelmora
