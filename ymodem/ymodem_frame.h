// YModem's wire bytes and blocks: CRC-16, building block 0, data blocks and the end-of-batch
// block, checking a received block and reading block 0's fields. Pure functions on the
// caller's buffers; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "serial/byte_buffer.h"

namespace pelmora {

// Wire bytes.
constexpr std::uint8_t YMODEM_SOH = 0x01;  // block of 128 data bytes
constexpr std::uint8_t YMODEM_STX = 0x02;  // block of 1024 data bytes
constexpr std::uint8_t YMODEM_EOT = 0x04;
constexpr std::uint8_t YMODEM_ACK = 0x06;
constexpr std::uint8_t YMODEM_NAK = 0x15;
constexpr std::uint8_t YMODEM_CAN = 0x18;
constexpr std::uint8_t YMODEM_C = 0x43;

constexpr std::int32_t YMODEM_SHORT_DATA = 128;
constexpr std::int32_t YMODEM_LONG_DATA = 1024;
constexpr std::int32_t YMODEM_DATA_OFFSET = 3;     // lead byte, number, complement
constexpr std::int32_t YMODEM_BLOCK_OVERHEAD = 5;  // lead byte, number, complement, CRC x2
constexpr std::int32_t YMODEM_HEADER_BLOCK_SIZE = YMODEM_SHORT_DATA + YMODEM_BLOCK_OVERHEAD;
// Fills the last data block of a file.
constexpr std::uint8_t YMODEM_PADDING = 0xFF;

// The send refuses names longer than this many bytes (result 48), unless the host lets it send
// any name that fits block 0 (CTransferHost::SendsLongNames).
constexpr std::size_t YMODEM_MAX_NAME = 12;
// The receive ends with result 50 once it has received this many files.
constexpr std::int32_t YMODEM_RECEIVE_LIMIT = 200;
// Block 0 carries the size as a signed 32-bit decimal: larger files cannot be announced and are
// refused before anything is sent (result 44).
constexpr std::int64_t YMODEM_MAX_FILE_SIZE = 0x7FFFFFFF;
// The size of a block 0 whose size text is missing, not a decimal number, negative or too
// large for 32 bits: the length is unknown, the receive writes whole blocks and the sender's
// EOT ends the file.
constexpr std::int32_t YMODEM_SIZE_UNKNOWN = -1;
// The time and mode of a block 0 that does not carry them.
constexpr std::int64_t YMODEM_TIME_UNKNOWN = -1;
constexpr std::int32_t YMODEM_MODE_UNKNOWN = -1;

// The fields of block 0.
struct CYModemHeader {
  std::string name;
  std::int32_t size = YMODEM_SIZE_UNKNOWN;
  // Modification time (seconds since 1970, UTC) and mode bits, octal on the wire.
  std::int64_t time = YMODEM_TIME_UNKNOWN;
  std::int32_t mode = YMODEM_MODE_UNKNOWN;
};

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR) through a table
// built at compile time.
std::uint16_t YModemCrc16(const std::uint8_t* data, std::int32_t length);

// The file part of a path to send: the text after the last backslash or slash.
std::string YModemSendName(const std::string& path);
// A received name reduced to its last component: everything up to and including the last
// backslash, slash or colon is dropped.
std::string YModemReduceName(const std::string& name);

// The data length a block with this lead byte carries: 128, 1024, or 0 when it starts none.
std::int32_t YModemDataLength(std::uint8_t lead);

// The bytes block 0's data field needs for the header: name, 0x00, the size text, 0x00; with
// time and mode when one of them is known and withTimeAndMode.
std::int32_t YModemHeaderFieldLength(const CYModemHeader& header, bool withTimeAndMode = true);
// Whether block 0 can carry the header's name and size at all (in a 1024-byte block 0).
bool YModemHeaderFits(const CYModemHeader& header);
// frame := block 0 for the header, CRC included: 133 bytes, or 1029 (STX) when the fields do
// not fit 128 bytes. Time and mode follow the size only when one of them is known and the
// block can hold them. The header must fit (YModemHeaderFits).
void BuildYModemHeaderFrame(CByteBuffer& frame, const CYModemHeader& header);
// frame := the end-of-batch block (block 0 with an empty name), CRC included.
void BuildYModemEndOfBatchFrame(CByteBuffer& frame);
// frame := the 1024-byte data block `number` of count bytes (padded), CRC included.
void BuildYModemDataFrame(CByteBuffer& frame, std::uint8_t number, const std::uint8_t* data,
                          std::int32_t count);

// The block of n data bytes at block (n + 5 bytes there): the number byte and its complement
// add up to 0xFF and the CRC matches.
bool CheckYModemFrame(const std::uint8_t* block, std::int32_t n);
// The block 0 at block names no file: the end of the batch.
bool IsYModemEndOfBatch(const std::uint8_t* block);
// The fields of block 0 of n data bytes at block; looked for up to the end of the data field.
CYModemHeader ParseYModemHeader(const std::uint8_t* block, std::int32_t n);

}  // namespace pelmora
