// The bytes of the BHT terminal protocol: control characters, frame layout, block check.
//
// A heading frame is SOH, 12 name bytes (space-filled), 5 digits of record count, 2 digits of
// field count F, 2 digits per field length, ETX, BCC: 22 + 2F bytes. A data frame is STX, the
// record (any bytes, cut by length, never by looking for ETX), ETX, BCC: record length + 3.
// The BCC is the exclusive-or of every byte after the first, up to and including ETX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora::bht {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ENQ = 0x05;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

constexpr std::int32_t NAME_LENGTH = 12;            // heading bytes 1..12
constexpr std::int32_t HEADING_COUNT_OFFSET = 13;   // 5 digits
constexpr std::int32_t HEADING_FIELDS_OFFSET = 18;  // 2 digits
constexpr std::int32_t HEADING_SIZES_OFFSET = 20;   // 2 digits per field
constexpr std::int32_t MAX_FIELD_COUNT = 99;        // what two digits can announce
constexpr std::int32_t MAX_FIELD_SIZE = 99;
constexpr std::int32_t MAX_RECORD_COUNT = 99999;  // what five digits can announce

// Exclusive-or of bytes [first, last) of data.
inline std::uint8_t ComputeBcc(const std::uint8_t* data, std::size_t first, std::size_t last) {
  std::uint8_t bcc = 0;
  for (std::size_t i = first; i < last; ++i) bcc ^= data[i];
  return bcc;
}

}  // namespace pelmora::bht
