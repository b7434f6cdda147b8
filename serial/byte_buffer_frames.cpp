// The block protocol's frame tests of CByteBuffer: they only read the front of the buffer.
#include "serial/byte_buffer.h"

namespace pelmora {

namespace {
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t FRAME_MARK = 0x01;
constexpr std::uint8_t REQUEST = 0x0E;
constexpr std::uint8_t ACCEPT = 0x0F;
constexpr std::uint8_t END = 0x12;
constexpr std::int32_t CONTROL_FRAME_SIZE = 3;
constexpr std::int32_t BLOCK_FRAME_SIZE = 142;

bool IsControlFrame(const CByteBuffer& buffer, std::uint8_t code) {
  return buffer.GetLength() >= CONTROL_FRAME_SIZE && buffer.GetAt(0) == STX &&
         buffer.GetAt(1) == code && buffer.GetAt(2) == ETX;
}
}  // namespace

// Runs on the calling thread (the owner's lock held for a shared buffer).
bool CByteBuffer::IsRequestFrame() const { return IsControlFrame(*this, REQUEST); }

// Runs on the calling thread (the owner's lock held for a shared buffer).
bool CByteBuffer::IsAcceptFrame() const { return IsControlFrame(*this, ACCEPT); }

// Runs on the calling thread (the owner's lock held for a shared buffer).
bool CByteBuffer::IsEndFrame() const { return IsControlFrame(*this, END); }

// Runs on the calling thread (the owner's lock held for a shared buffer).
bool CByteBuffer::StartsBlockFrame() const {
  return length >= 2 && GetAt(0) == STX && GetAt(1) == FRAME_MARK;
}

// Runs on the calling thread (the owner's lock held for a shared buffer).
bool CByteBuffer::HoldsBlockFrame() const {
  return StartsBlockFrame() && length >= BLOCK_FRAME_SIZE && GetAt(BLOCK_FRAME_SIZE - 1) == ETX;
}

}  // namespace pelmora
