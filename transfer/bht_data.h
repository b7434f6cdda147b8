// CBhtData: the BHT data exchanged with the BHTBuffer property, and its read position. A
// buffer send reads its records from it; a receive into the buffer appends them. The control
// and the fake host of the engine suites keep their data in one of these, so that both behave
// alike.
//
// Thread rules: any thread; every operation takes the object's own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/annotated_mutex.h"

namespace pelmora {

class CBhtData {
 public:
  CBhtData() = default;
  CBhtData(const CBhtData&) = delete;
  CBhtData& operator=(const CBhtData&) = delete;

  // data := empty, position := 0.
  void Clear() {
    platform::CMutexLock guard(lock);
    data.clear();
    position = 0;
  }
  // data := text; the position stays.
  void Set(const std::string& text) {
    platform::CMutexLock guard(lock);
    data = text;
  }
  // Copies up to count bytes from the position on, advancing it; fewer only at the end of the
  // data, none from a position before its start.
  std::int32_t Read(std::uint8_t* buffer, std::int32_t count) {
    platform::CMutexLock guard(lock);
    const auto size = static_cast<std::int32_t>(data.size());
    if (position < 0 || count <= 0 || position >= size) return 0;
    const std::int32_t copied = std::min(count, size - position);
    std::copy_n(data.begin() + position, copied, buffer);
    position += copied;
    return copied;
  }
  // Appends length bytes of record, filled up with NUL bytes when record is shorter, and
  // advances the position by length.
  void Append(const std::string& record, std::int32_t length) {
    if (length <= 0) return;
    platform::CMutexLock guard(lock);
    const std::size_t count = std::min(record.size(), static_cast<std::size_t>(length));
    data.append(record, 0, count);
    data.append(static_cast<std::size_t>(length) - count, '\0');
    position += length;
  }
  std::int32_t GetPosition() const {
    platform::CMutexLock guard(lock);
    return position;
  }
  void SetPosition(std::int32_t newPosition) {
    platform::CMutexLock guard(lock);
    position = newPosition;
  }
  std::string Text() const {
    platform::CMutexLock guard(lock);
    return data;
  }

 private:
  mutable platform::CMutex lock;
  std::string data GUARDED_BY(lock);
  std::int32_t position GUARDED_BY(lock) = 0;
};

}  // namespace pelmora
