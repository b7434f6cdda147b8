// XModem's wire bytes and blocks: CRC-16 and the arithmetic checksum, building a data block and
// checking a received one. Pure functions on the caller's buffers; any thread.
#pragma once

#include <cstdint>

#include "serial/byte_buffer.h"

namespace pelmora {

// Wire bytes.
constexpr std::uint8_t XMODEM_SOH = 0x01;  // block of 128 data bytes
constexpr std::uint8_t XMODEM_STX = 0x02;  // block of 1024 data bytes
constexpr std::uint8_t XMODEM_EOT = 0x04;
constexpr std::uint8_t XMODEM_ACK = 0x06;
constexpr std::uint8_t XMODEM_NAK = 0x15;  // receiver: resend; first request: checksum mode
constexpr std::uint8_t XMODEM_CAN = 0x18;
constexpr std::uint8_t XMODEM_C = 0x43;  // receiver's first request: CRC mode
// Fills the last data block of a file.
constexpr std::uint8_t XMODEM_PADDING = 0x1A;

constexpr std::int32_t XMODEM_SHORT_DATA = 128;
constexpr std::int32_t XMODEM_LONG_DATA = 1024;
constexpr std::int32_t XMODEM_DATA_OFFSET = 3;  // lead byte, number, complement

// How a block's data is checked: the two CRC bytes, or the one checksum byte.
enum class CXModemCheck { CRC16, CHECKSUM };

// The bytes a block carries besides its data.
std::int32_t XModemOverhead(CXModemCheck check);
// The data length a block with this lead byte carries: 128, 1024, or 0 when it starts none.
std::int32_t XModemDataLength(std::uint8_t lead);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
std::uint16_t XModemCrc16(const std::uint8_t* data, std::int32_t length);
// The arithmetic sum of the bytes, modulo 256.
std::uint8_t XModemChecksum(const std::uint8_t* data, std::int32_t length);

// frame := data block `number` of n data bytes (128 or 1024) holding count bytes of data,
// padded with XMODEM_PADDING, its check included.
void BuildXModemDataFrame(CByteBuffer& frame, std::uint8_t number, const std::uint8_t* data,
                          std::int32_t count, std::int32_t n, CXModemCheck check);

// The block of n data bytes at block (n + XModemOverhead bytes there): the number byte and its
// complement add up to 0xFF and the check matches.
bool CheckXModemFrame(const std::uint8_t* block, std::int32_t n, CXModemCheck check);

}  // namespace pelmora
