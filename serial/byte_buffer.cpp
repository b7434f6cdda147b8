#include "serial/byte_buffer.h"

#include <cstring>
#include <new>

namespace pelmora {

namespace {
constexpr std::uint8_t LETTER_C = 0x43;
}

CByteBuffer::CByteBuffer() {
  data.reset(new (std::nothrow) std::uint8_t[INITIAL_CAPACITY]);
  capacity = data ? INITIAL_CAPACITY : 0;
}

void CByteBuffer::Clear() { length = 0; }

void CByteBuffer::Append(std::int32_t byte) {
  if (length + 1 > capacity) {
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity + GROWTH_STEP]);
    if (!grown) return;  // the byte is dropped, the buffer stays as it was
    if (capacity > 0) std::memcpy(grown.get(), data.get(), static_cast<std::size_t>(capacity));
    capacity += GROWTH_STEP;
    data = std::move(grown);
  }
  data[length++] = static_cast<std::uint8_t>(byte & 0xFF);
}

std::uint8_t CByteBuffer::GetAt(std::int32_t position) const {
  if (position < 0 || position >= length) return 0;
  return data[position];
}

void CByteBuffer::PadTo(std::int32_t targetLength, std::uint8_t fill) {
  while (length < targetLength) {
    const std::int32_t before = length;
    Append(fill);
    if (length == before) return;  // out of memory: stop rather than spin
  }
}

void CByteBuffer::RemoveAt(std::int32_t position) {
  if (position < 0 || position >= length) return;
  std::memmove(data.get() + position, data.get() + position + 1,
               static_cast<std::size_t>(length - position - 1));
  --length;
}

void CByteBuffer::RemoveFront(std::int32_t count) {
  if (count <= 0) return;
  if (count >= length) {
    length = 0;
    return;
  }
  std::memmove(data.get(), data.get() + count, static_cast<std::size_t>(length - count));
  length -= count;
}

void CByteBuffer::DropLeadingC() {
  std::int32_t leading = 0;
  while (leading < length && data[leading] == LETTER_C) ++leading;
  RemoveFront(leading);
}

}  // namespace pelmora
