#include "block/block_frame.h"

#include <algorithm>
#include <string>

namespace pelmora {

namespace {

bool IsWhiteSpace(std::uint8_t byte) { return byte == BLOCK_PAD || (byte >= 0x09 && byte <= 0x0D); }

bool IsDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

// Windows-1250 upper-case letters outside ASCII and their lower-case partners.
std::uint8_t LowerAnsiLetter(std::uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(byte + 0x20);
  // These pairs lie at differing distances (0x8A to 0x9A is 0x10, 0xA5 to 0xB9 is 0x14, 0xBC to
  // 0xBE is 2), so no single offset serves.
  switch (byte) {
    case 0x8A:
      return 0x9A;  // S caron
    case 0x8C:
      return 0x9C;  // S acute
    case 0x8D:
      return 0x9D;  // T caron
    case 0x8E:
      return 0x9E;  // Z caron
    case 0x8F:
      return 0x9F;  // Z acute
    case 0xA3:
      return 0xB3;  // L stroke
    case 0xA5:
      return 0xB9;  // A ogonek
    case 0xAA:
      return 0xBA;  // S cedilla
    case 0xAF:
      return 0xBF;  // Z dot
    case 0xBC:
      return 0xBE;  // L caron
    default:
      break;
  }
  // 0xD7 is the multiplication sign; adding 0x20 would turn it into the division sign 0xF7.
  if (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7) return static_cast<std::uint8_t>(byte + 0x20);
  return byte;
}

}  // namespace

// Runs on the calling thread.
void AppendNumberField(CByteBuffer& buffer, std::int32_t value, std::int32_t digits,
                       std::int32_t column) {
  const std::string text = std::to_string(value);
  // The cut keeps the leading digits: 1234567 in a field of 6 becomes 123456.
  for (std::int32_t i = 0; i < digits && i < static_cast<std::int32_t>(text.size()); ++i) {
    buffer.Append(static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]));
  }
  buffer.PadTo(column, BLOCK_PAD);
}

// Runs on the calling thread.
std::uint8_t PayloadChecksum(const CByteBuffer& buffer) {
  std::uint8_t checksum = 0;
  // The payload must already be padded to offset 138, because its filler spaces count in the
  // result.
  for (std::int32_t i = BLOCK_PAYLOAD_OFFSET; i < BLOCK_CHECKSUM_OFFSET; ++i) {
    checksum = static_cast<std::uint8_t>(checksum ^ buffer.GetAt(i));
  }
  return checksum;
}

// Runs on the calling thread.
std::int32_t FieldValue(const CByteBuffer& buffer, std::int32_t offset, std::int32_t width) {
  std::int32_t at = offset;
  const std::int32_t end = offset + width;
  while (at < end && IsWhiteSpace(buffer.GetAt(at))) ++at;
  bool negative = false;
  if (at < end && (buffer.GetAt(at) == '-' || buffer.GetAt(at) == '+')) {
    negative = buffer.GetAt(at) == '-';
    ++at;
  }
  std::int64_t value = 0;  // at most 7 digits: no overflow
  while (at < end && IsDigit(buffer.GetAt(at))) {
    value = value * 10 + (buffer.GetAt(at) - '0');
    ++at;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Runs on the calling thread.
bool FieldHasDigits(const CByteBuffer& buffer, std::int32_t offset, std::int32_t width) {
  // Tells a written 0 from a blank field, since FieldValue returns 0 for both.
  std::int32_t at = offset;
  const std::int32_t end = offset + width;
  while (at < end && IsWhiteSpace(buffer.GetAt(at))) ++at;
  if (at < end && (buffer.GetAt(at) == '-' || buffer.GetAt(at) == '+')) ++at;
  return at < end && IsDigit(buffer.GetAt(at));
}

// Runs on the calling thread.
void BuildHeaderFrame(CByteBuffer& frame, std::int32_t fileSize, const std::string& name) {
  frame.Clear();
  frame.Append(BLOCK_STX);
  frame.Append(BLOCK_MARK);
  AppendNumberField(frame, BLOCK_HEADER_NUMBER, BLOCK_NUMBER_DIGITS, BLOCK_LENGTH_OFFSET);
  AppendNumberField(frame, BLOCK_PAYLOAD_SIZE, BLOCK_LENGTH_DIGITS, BLOCK_PAYLOAD_OFFSET);
  // Six digits end at offset 15, so offset 16 is always a space and ends the number in the
  // seven-byte field the receiver reads.
  AppendNumberField(frame, fileSize, BLOCK_SIZE_DIGITS, BLOCK_NAME_OFFSET);
  // The name goes in uncut, so it must be at most 14 bytes long for ReadHeaderFrame to return it
  // whole.
  for (char c : name) frame.Append(static_cast<std::uint8_t>(c));
  frame.PadTo(BLOCK_CHECKSUM_OFFSET, BLOCK_PAD);
  AppendNumberField(frame, PayloadChecksum(frame), BLOCK_CHECKSUM_DIGITS, BLOCK_ETX_OFFSET);
  frame.Append(BLOCK_ETX);
}

// Runs on the calling thread.
void BuildDataFrame(CByteBuffer& frame, std::int32_t number, const std::uint8_t* payload,
                    std::int32_t count) {
  frame.Clear();
  frame.Append(BLOCK_STX);
  frame.Append(BLOCK_MARK);
  AppendNumberField(frame, number, BLOCK_NUMBER_DIGITS, BLOCK_LENGTH_OFFSET);
  AppendNumberField(frame, count, BLOCK_LENGTH_DIGITS, BLOCK_PAYLOAD_OFFSET);
  // With count 128 the payload ends exactly at offset 138 and needs no padding; a larger count
  // would push the checksum and ETX out of their columns.
  frame.AppendBytes(payload, count);
  frame.PadTo(BLOCK_CHECKSUM_OFFSET, BLOCK_PAD);
  AppendNumberField(frame, PayloadChecksum(frame), BLOCK_CHECKSUM_DIGITS, BLOCK_ETX_OFFSET);
  frame.Append(BLOCK_ETX);
}

// Runs on the calling thread.
CBlockHeader ReadHeaderFrame(const CByteBuffer& frame) {
  CBlockHeader header;
  header.number = FieldValue(frame, BLOCK_NUMBER_OFFSET, BLOCK_NUMBER_DIGITS);
  header.size = FieldValue(frame, BLOCK_PAYLOAD_OFFSET, BLOCK_SIZE_FIELD_WIDTH);
  header.sizeReadable = FieldHasDigits(frame, BLOCK_PAYLOAD_OFFSET, BLOCK_SIZE_FIELD_WIDTH);
  // This reads the raw bytes directly, so the frame must hold at least 31 of them (17 + 14).
  std::string name(reinterpret_cast<const char*>(frame.Data()) + BLOCK_NAME_OFFSET,
                   BLOCK_NAME_FIELD_WIDTH);
  const std::size_t last = name.find_last_not_of(static_cast<char>(BLOCK_PAD));
  // A name of nothing but spaces gives npos and is erased from 0, leaving it empty.
  name.erase(last == std::string::npos ? 0 : last + 1);
  header.name = LowerCaseAnsi(name);
  header.checksumCorrect =
      PayloadChecksum(frame) == FieldValue(frame, BLOCK_CHECKSUM_OFFSET, BLOCK_CHECKSUM_DIGITS);
  return header;
}

// Runs on the calling thread.
CBlockData ReadDataFrame(const CByteBuffer& frame) {
  CBlockData data;
  data.number = FieldValue(frame, BLOCK_NUMBER_OFFSET, BLOCK_NUMBER_DIGITS);
  data.checksumCorrect =
      PayloadChecksum(frame) == FieldValue(frame, BLOCK_CHECKSUM_OFFSET, BLOCK_CHECKSUM_DIGITS);
  return data;
}

namespace {

bool IsControlFrame(const CByteBuffer& received, std::uint8_t code) {
  return received.GetLength() >= BLOCK_CONTROL_SIZE && received.GetAt(0) == BLOCK_STX &&
         received.GetAt(1) == code && received.GetAt(2) == BLOCK_ETX;
}

}  // namespace

bool IsRequestFrame(const CByteBuffer& received) { return IsControlFrame(received, BLOCK_REQUEST); }

bool IsAcceptFrame(const CByteBuffer& received) { return IsControlFrame(received, BLOCK_ACCEPT); }

bool IsEndFrame(const CByteBuffer& received) { return IsControlFrame(received, BLOCK_END); }

bool StartsBlockFrame(const CByteBuffer& received) {
  return received.GetLength() >= 2 && received.GetAt(0) == BLOCK_STX &&
         received.GetAt(1) == BLOCK_MARK;
}

bool HoldsBlockFrame(const CByteBuffer& received) {
  return StartsBlockFrame(received) && received.GetLength() >= BLOCK_FRAME_SIZE &&
         received.GetAt(BLOCK_ETX_OFFSET) == BLOCK_ETX;
}

namespace {

CBlockAnswer ClassifyControl(const CByteBuffer& received) {
  if (IsAcceptFrame(received)) return CBlockAnswer::ACCEPT;
  if (IsRequestFrame(received)) return CBlockAnswer::REQUEST;
  if (IsEndFrame(received)) return CBlockAnswer::END;
  return CBlockAnswer::OTHER;
}

}  // namespace

// Runs on the calling thread.
CBlockAnswer TakeAnswer(CByteBuffer& received, bool clearOther) {
  for (;;) {
    if (received.GetLength() < BLOCK_CONTROL_SIZE) return CBlockAnswer::NONE;
    const CBlockAnswer answer = ClassifyControl(received);
    if (answer != CBlockAnswer::OTHER) {
      received.RemoveFront(BLOCK_CONTROL_SIZE);
      return answer;
    }
    if (clearOther) {
      received.Clear();
      return answer;
    }
    // Searching from 1 passes over an STX at the front that led to no answer, so every pass
    // shortens the buffer. For example, 41 02 12 03 loses its first byte and then yields END.
    const std::int32_t next = received.Find(BLOCK_STX, 1);
    received.RemoveFront(next < 0 ? received.GetLength() : next);
  }
}

CBlockArrival ExamineFront(CByteBuffer& received) {
  for (;;) {
    DropUnusableFront(received);
    if (IsEndFrame(received)) {
      received.RemoveFront(BLOCK_CONTROL_SIZE);
      return CBlockArrival::END;
    }
    if (!StartsBlockFrame(received) || received.GetLength() < BLOCK_FRAME_SIZE) {
      return CBlockArrival::NONE;
    }
    if (HoldsBlockFrame(received)) return CBlockArrival::FRAME;
    received.RemoveFront(1);
  }
}

// Runs on the calling thread.
void DropUnusableFront(CByteBuffer& received) {
  for (;;) {
    const std::int32_t stx = received.Find(BLOCK_STX, 0);
    if (stx < 0) {
      received.Clear();
      return;
    }
    received.RemoveFront(stx);
    const std::int32_t length = received.GetLength();
    if (length < 2) return;
    const std::uint8_t second = received.GetAt(1);
    if (second == BLOCK_MARK) return;
    // With two bytes the end frame may still complete, so it is kept; once a third byte is there
    // it must be ETX.
    if (second == BLOCK_END && (length < BLOCK_CONTROL_SIZE || received.GetAt(2) == BLOCK_ETX)) {
      return;
    }
    received.RemoveFront(1);
  }
}

void DropStaleFrame(CByteBuffer& received) {
  while (received.GetLength() > 0) {
    received.RemoveFront(1);
    DropUnusableFront(received);
    if (IsEndFrame(received) || HoldsBlockFrame(received)) return;
  }
}

// Runs on the calling thread.
std::int32_t AnswerWaitMissing(const CByteBuffer& received) {
  return std::max(BLOCK_CONTROL_SIZE - received.GetLength(), 0);
}

// Runs on the calling thread.
std::int32_t FrameStartWaitMissing(const CByteBuffer& received) {
  const std::int32_t length = received.GetLength();
  if (length == 0) return 1;
  // A lone STX is the one non-empty front that needs another byte; the value of the second byte is
  // not tested here.
  return received.GetAt(0) != BLOCK_STX || length >= 2 ? 0 : 1;
}

// Runs on the calling thread.
std::int32_t FrameWaitMissing(const CByteBuffer& received) {
  const std::int32_t length = received.GetLength();
  if (length == 0) return 1;
  if (received.GetAt(0) != BLOCK_STX) return 0;  // cannot begin a frame: it is dropped at once
  if (length < 2) return 1;
  const std::uint8_t second = received.GetAt(1);
  // With 40 bytes received of a header or data frame, this asks for 102 more.
  if (second == BLOCK_MARK) return std::max(BLOCK_FRAME_SIZE - length, 0);
  if (second == BLOCK_END) return std::max(BLOCK_CONTROL_SIZE - length, 0);
  return 0;  // cannot begin a frame: it is dropped at once
}

// Runs on the calling thread.
std::string LowerCaseAnsi(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(LowerAnsiLetter(static_cast<std::uint8_t>(c)));
  }
  return lower;
}

}  // namespace pelmora
