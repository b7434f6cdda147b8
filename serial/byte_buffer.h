// CByteBuffer: the growable byte array with which the engines build and parse frames.
// Starts with 2000 bytes of storage and doubles it whenever it is full, so appending n bytes
// costs O(n). The content starts at an offset into the storage: RemoveFront only moves the
// offset (O(1)), and the bytes are moved down to the start of the storage lazily, when an
// append needs the room and the removed part is at least as long as the content. It never
// shrinks. Out-of-range positions are not errors: GetAt yields 0, RemoveAt does nothing.
// No locking: an engine that shares a buffer between threads guards it with its own lock.
#pragma once

#include <cstdint>
#include <memory>

namespace pelmora {

class CByteBuffer {
 public:
  static constexpr std::int32_t INITIAL_CAPACITY = 2000;

  CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  void Clear();
  void Append(std::int32_t byte);  // the low 8 bits
  void AppendBytes(const std::uint8_t* bytes, std::int32_t count);
  std::uint8_t GetAt(std::int32_t position) const;
  std::int32_t GetLength() const { return length; }
  std::int32_t GetCapacity() const { return capacity; }
  // The content, GetLength() bytes; valid until the next append.
  const std::uint8_t* Data() const { return data.get() + start; }
  void PadTo(std::int32_t targetLength, std::uint8_t fill);
  void RemoveAt(std::int32_t position);
  void RemoveFront(std::int32_t count);
  // Position of the first byte equal to value at or after from; -1 when there is none.
  std::int32_t Find(std::uint8_t value, std::int32_t from) const;

 private:
  bool MakeRoom(std::int32_t count);

  std::unique_ptr<std::uint8_t[]> data;
  std::int32_t start = 0;  // offset of the content in the storage
  std::int32_t length = 0;
  std::int32_t capacity = 0;
};

}  // namespace pelmora
