// Crc16: the CRC-16 of the XModem family (polynomial 0x1021, initial value 0, no reflection),
// which the YModem and XModem blocks carry high byte first. One table for both engines.
//
// Threads: any; the table is a constant, never written.
#pragma once

#include <array>
#include <cstdint>

namespace pelmora {

namespace crc16_detail {

constexpr std::uint16_t POLYNOMIAL = 0x1021;

// Built at compile time: entry i is i << 8 shifted left eight times, XOR-ing the polynomial
// whenever a 1 bit falls out.
constexpr std::array<std::uint16_t, 256> BuildTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? ((crc << 1) ^ POLYNOMIAL) : (crc << 1);
      crc &= 0xFFFF;
    }
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> TABLE = BuildTable();

}  // namespace crc16_detail

inline std::uint16_t Crc16(const std::uint8_t* data, std::int32_t length) {
  std::uint16_t crc = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc16_detail::TABLE[((crc >> 8) ^ data[i]) & 0xFF] ^
                                     ((crc << 8) & 0xFFFF));
  }
  return crc;
}

}  // namespace pelmora
