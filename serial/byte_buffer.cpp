#include "serial/byte_buffer.h"

#include <cstring>
#include <limits>
#include <new>

namespace pelmora {

namespace {
constexpr std::int32_t LARGEST_CAPACITY = std::numeric_limits<std::int32_t>::max();
}  // namespace

CByteBuffer::CByteBuffer() {
  data.reset(new (std::nothrow) std::uint8_t[INITIAL_CAPACITY]);
  capacity = data ? INITIAL_CAPACITY : 0;
}

void CByteBuffer::Clear() {
  start = 0;
  length = 0;
}

// Room for count more bytes after the content: the content is moved down when the removed
// part at the front is at least as long as it (so each byte moved was paid for by a byte
// removed), else the storage doubles. False when the memory cannot be had.
bool CByteBuffer::MakeRoom(std::int32_t count) {
  if (count <= capacity - start - length) return true;
  if (start > 0 && start >= length && count <= capacity - length) {
    std::memmove(data.get(), data.get() + start, static_cast<std::size_t>(length));
    start = 0;
    return true;
  }
  if (count > LARGEST_CAPACITY - length) return false;
  const std::int32_t needed = length + count;
  std::int32_t grown = capacity > 0 ? capacity : INITIAL_CAPACITY;
  while (grown < needed) grown = grown > LARGEST_CAPACITY / 2 ? LARGEST_CAPACITY : grown * 2;
  std::unique_ptr<std::uint8_t[]> area(new (std::nothrow) std::uint8_t[grown]);
  if (!area) return false;
  if (length > 0) std::memcpy(area.get(), data.get() + start, static_cast<std::size_t>(length));
  data = std::move(area);
  capacity = grown;
  start = 0;
  return true;
}

void CByteBuffer::Append(std::int32_t byte) {
  if (!MakeRoom(1)) return;  // the byte is dropped, the buffer stays as it was
  data[start + length++] = static_cast<std::uint8_t>(byte & 0xFF);
}

void CByteBuffer::AppendBytes(const std::uint8_t* bytes, std::int32_t count) {
  if (count <= 0 || !MakeRoom(count)) return;  // all or nothing
  std::memcpy(data.get() + start + length, bytes, static_cast<std::size_t>(count));
  length += count;
}

std::uint8_t CByteBuffer::GetAt(std::int32_t position) const {
  if (position < 0 || position >= length) return 0;
  return data[start + position];
}

void CByteBuffer::PadTo(std::int32_t targetLength, std::uint8_t fill) {
  if (length >= targetLength || !MakeRoom(targetLength - length)) return;
  std::memset(data.get() + start + length, fill, static_cast<std::size_t>(targetLength - length));
  length = targetLength;
}

void CByteBuffer::RemoveAt(std::int32_t position) {
  if (position < 0 || position >= length) return;
  if (position == 0) {
    RemoveFront(1);
    return;
  }
  std::uint8_t* content = data.get() + start;
  std::memmove(content + position, content + position + 1,
               static_cast<std::size_t>(length - position - 1));
  --length;
}

void CByteBuffer::RemoveFront(std::int32_t count) {
  if (count <= 0) return;
  if (count >= length) {
    Clear();
    return;
  }
  start += count;
  length -= count;
}

std::int32_t CByteBuffer::Find(std::uint8_t value, std::int32_t from) const {
  if (from < 0) from = 0;
  if (from >= length) return -1;
  const void* found =
      std::memchr(data.get() + start + from, value, static_cast<std::size_t>(length - from));
  if (found == nullptr) return -1;
  return static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - (data.get() + start));
}

}  // namespace pelmora
