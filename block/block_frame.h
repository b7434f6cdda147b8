// Field-level helpers of the block protocol's frames: space-padded decimal fields, the XOR
// payload checksum, the decimal reading of a received field, and the lower-case form of a
// transmission name. Pure functions on the caller's buffers; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "serial/byte_buffer.h"

namespace pelmora {

// Offsets inside a header or data frame.
constexpr std::int32_t BLOCK_NUMBER_OFFSET = 2;
constexpr std::int32_t BLOCK_NUMBER_DIGITS = 5;
constexpr std::int32_t BLOCK_LENGTH_OFFSET = 7;
constexpr std::int32_t BLOCK_LENGTH_DIGITS = 3;
constexpr std::int32_t BLOCK_PAYLOAD_OFFSET = 10;
constexpr std::int32_t BLOCK_SIZE_DIGITS = 6;       // what a sender writes
constexpr std::int32_t BLOCK_SIZE_FIELD_WIDTH = 7;  // what a receiver reads
constexpr std::int32_t BLOCK_NAME_OFFSET = 17;
constexpr std::int32_t BLOCK_NAME_FIELD_WIDTH = 14;
constexpr std::int32_t BLOCK_CHECKSUM_OFFSET = 138;
constexpr std::int32_t BLOCK_CHECKSUM_DIGITS = 3;
constexpr std::int32_t BLOCK_ETX_OFFSET = 141;

// Appends the decimal text of value (a minus sign first when negative), cut to its first
// `digits` characters, then pads the buffer with spaces up to `column`.
void AppendNumberField(CByteBuffer& buffer, std::int32_t value, std::int32_t digits,
                       std::int32_t column);

// XOR of the payload bytes (offsets 10 to 137); bytes the buffer does not hold count as 0.
std::uint8_t PayloadChecksum(const CByteBuffer& buffer);

// The field of `width` bytes at `offset` read as atoi reads text: leading white space skipped,
// an optional sign, then digits up to the first other byte; 0 when there are no digits.
std::int32_t FieldValue(const CByteBuffer& buffer, std::int32_t offset, std::int32_t width);

// True when the field, read as FieldValue reads it, holds at least one digit.
bool FieldHasDigits(const CByteBuffer& buffer, std::int32_t offset, std::int32_t width);

// Lower-cases the ASCII letters and the other letters of the ANSI code page (Windows-1250).
std::string LowerCaseAnsi(const std::string& text);

}  // namespace pelmora
