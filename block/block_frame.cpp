#include "block/block_frame.h"

#include <string>

namespace pelmora {

namespace {

constexpr std::uint8_t SPACE = 0x20;

bool IsWhiteSpace(std::uint8_t byte) { return byte == SPACE || (byte >= 0x09 && byte <= 0x0D); }

bool IsDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

// Windows-1250 upper-case letters outside ASCII and their lower-case partners.
std::uint8_t LowerAnsiLetter(std::uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(byte + 0x20);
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
  if (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7) return static_cast<std::uint8_t>(byte + 0x20);
  return byte;
}

}  // namespace

// Runs on the calling thread.
void AppendNumberField(CByteBuffer& buffer, std::int32_t value, std::int32_t digits,
                       std::int32_t column) {
  const std::string text = std::to_string(value);
  for (std::int32_t i = 0; i < digits && i < static_cast<std::int32_t>(text.size()); ++i) {
    buffer.Append(static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]));
  }
  buffer.PadTo(column, SPACE);
}

// Runs on the calling thread.
std::uint8_t PayloadChecksum(const CByteBuffer& buffer) {
  std::uint8_t checksum = 0;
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
  std::int32_t at = offset;
  const std::int32_t end = offset + width;
  while (at < end && IsWhiteSpace(buffer.GetAt(at))) ++at;
  if (at < end && (buffer.GetAt(at) == '-' || buffer.GetAt(at) == '+')) ++at;
  return at < end && IsDigit(buffer.GetAt(at));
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
