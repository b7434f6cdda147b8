// CByteBuffer: the growable byte array with which the engines build and parse frames.
// Starts with 2000 bytes of storage and grows by 10 bytes whenever it is full; it never
// shrinks. Out-of-range positions are not errors: GetAt yields 0, RemoveAt does nothing.
// No locking: an engine that shares a buffer between threads guards it with its own lock.
#pragma once

#include <cstdint>
#include <memory>

namespace pelmora {

class CByteBuffer {
 public:
  static constexpr std::int32_t INITIAL_CAPACITY = 2000;
  static constexpr std::int32_t GROWTH_STEP = 10;

  CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  void Clear();
  void Append(std::int32_t byte);  // the low 8 bits
  std::uint8_t GetAt(std::int32_t position) const;
  std::int32_t GetLength() const { return length; }
  std::int32_t GetCapacity() const { return capacity; }
  const std::uint8_t* Data() const { return data.get(); }
  void PadTo(std::int32_t targetLength, std::uint8_t fill);
  void RemoveAt(std::int32_t position);
  void RemoveFront(std::int32_t count);
  void DropLeadingC();

  // Block-protocol frame tests (read only).
  bool IsRequestFrame() const;
  bool IsAcceptFrame() const;
  bool IsEndFrame() const;
  bool StartsBlockFrame() const;
  bool HoldsBlockFrame() const;

 private:
  std::unique_ptr<std::uint8_t[]> data;
  std::int32_t length = 0;
  std::int32_t capacity = 0;
};

}  // namespace pelmora
