/*
 * Builds outgoing data blocks and verifies received ones against one layout: lead byte, number,
 * its complement, n data bytes, then the check.
 */
#include "xmodem/xmodem_frame.h"

#include "transfer/crc16.h"

namespace pelmora {

namespace {

constexpr std::int32_t CRC_BYTES = 2;
constexpr std::int32_t CHECKSUM_BYTES = 1;

}  // namespace
std::int32_t XModemOverhead(CXModemCheck check) {
  return XMODEM_DATA_OFFSET + (check == CXModemCheck::CRC16 ? CRC_BYTES : CHECKSUM_BYTES);
}
std::int32_t XModemDataLength(std::uint8_t lead) {
  if (lead == XMODEM_SOH) return XMODEM_SHORT_DATA;
  if (lead == XMODEM_STX) return XMODEM_LONG_DATA;
  return 0;
}
std::uint16_t XModemCrc16(const std::uint8_t* data, std::int32_t length) {
  return Crc16(data, length);
}
std::uint8_t XModemChecksum(const std::uint8_t* data, std::int32_t length) {
  unsigned sum = 0;
  for (std::int32_t i = 0; i < length; ++i) sum += data[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}
void BuildXModemDataFrame(CByteBuffer& frame, std::uint8_t number, const std::uint8_t* data,
                          std::int32_t count, std::int32_t n, CXModemCheck check) {
  frame.Clear();
  frame.Append(n == XMODEM_LONG_DATA ? XMODEM_STX : XMODEM_SOH);
  frame.Append(number);
  frame.Append(0xFF - number);
  if (count > 0) frame.AppendBytes(data, count);
  // Padding goes in before the check is computed, because the check covers all n bytes: 100 bytes
  // of data in a 128-byte block are followed by 28 of padding.
  frame.PadTo(XMODEM_DATA_OFFSET + n, XMODEM_PADDING);
  const std::uint8_t* field = frame.Data() + XMODEM_DATA_OFFSET;
  if (check == CXModemCheck::CRC16) {
    const std::uint16_t crc = XModemCrc16(field, n);
    // High byte first, the order CheckXModemFrame compares in: a CRC of 0x12AB goes out as 0x12,
    // 0xAB.
    frame.Append(crc >> 8);
    frame.Append(crc & 0xFF);
  } else {
    frame.Append(XModemChecksum(field, n));
  }
}
bool CheckXModemFrame(const std::uint8_t* block, std::int32_t n, CXModemCheck check) {
  // The check covers only the data, so this pair alone guards the block number: 0x05 passes only
  // with 0xFA.
  if (block[1] + block[2] != 0xFF) return false;
  const std::uint8_t* field = block + XMODEM_DATA_OFFSET;
  const std::uint8_t* end = field + n;
  if (check == CXModemCheck::CHECKSUM) return end[0] == XModemChecksum(field, n);
  const std::uint16_t crc = XModemCrc16(field, n);
  return end[0] == (crc >> 8) && end[1] == (crc & 0xFF);
}

}  // namespace pelmora
