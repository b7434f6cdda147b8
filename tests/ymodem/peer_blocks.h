// Blocks and answers as a YModem peer puts them on the line, for the engine tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ymodem/ymodem_frame.h"

namespace pelmora::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A block with its CRC: data is padded with fill to 128 (SOH) or 1024 (STX) bytes.
inline Bytes MakeBlock(std::uint8_t lead, std::uint8_t number, Bytes data,
                       std::uint8_t fill = 0x00) {
  data.resize(lead == YMODEM_SOH ? 128 : 1024, fill);
  Bytes block = {lead, number, static_cast<std::uint8_t>(0xFF - number)};
  block.insert(block.end(), data.begin(), data.end());
  std::uint16_t crc = YModemCrc16(data.data(), static_cast<std::int32_t>(data.size()));
  block.push_back(static_cast<std::uint8_t>(crc >> 8));
  block.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return block;
}

// Block 0 for a name and a size text.
inline Bytes MakeHeader(const std::string& name, const std::string& size) {
  Bytes field = Text(name);
  field.push_back(0x00);
  Bytes sizeText = Text(size);
  field.insert(field.end(), sizeText.begin(), sizeText.end());
  return MakeBlock(YMODEM_SOH, 0, field);
}

inline Bytes MakeEndOfBatch() { return MakeBlock(YMODEM_SOH, 0, {}); }

}  // namespace pelmora::testing
