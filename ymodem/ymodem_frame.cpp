#include "ymodem/ymodem_frame.h"

#include <cstdio>

#include "transfer/crc16.h"

namespace pelmora {

namespace {

bool IsSeparator(char c, bool withColon) {
  return c == '\\' || c == '/' || (withColon && c == ':');
}

std::string AfterLastSeparator(const std::string& path, bool withColon) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1], withColon)) return path.substr(i);
  }
  return path;
}

bool IsWhiteSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one number of the size field of block 0 at position i: white space, then (for the size)
// an optional sign, then at least one digit of the base, ending at white space or at the end of
// the field; at the end only when the field was closed by its 0x00 (closed), since a field that
// runs to the end of the block may have been cut by the sender. False, with i unchanged, when
// the text there is no such number.
bool ReadNumber(const std::uint8_t* text, std::int32_t length, bool closed, std::int32_t& i,
                int base, bool withSign, std::int64_t limit, std::int64_t& value) {
  std::int32_t at = i;
  while (at < length && IsWhiteSpace(text[at])) ++at;
  bool negative = false;
  if (withSign && at < length && (text[at] == '+' || text[at] == '-')) {
    negative = text[at++] == '-';
  }
  const std::int32_t digitsStart = at;
  std::int64_t result = 0;
  bool tooLarge = false;
  for (; at < length && text[at] >= '0' && text[at] < '0' + base; ++at) {
    if (!tooLarge) result = result * base + (text[at] - '0');
    if (result > limit) tooLarge = true;
  }
  if (at == digitsStart || (at < length && !IsWhiteSpace(text[at]))) return false;
  if (at == length && !closed) return false;
  if (tooLarge || (negative && result != 0)) return false;
  value = result;
  i = at;
  return true;
}

// The size field of block 0: a decimal size, then optionally the modification time and the mode
// in octal (further fields are ignored). A size that is missing, not a decimal number, negative,
// too large for 32 bits or possibly cut by the end of the block is unknown.
void ParseSizeField(const std::uint8_t* text, std::int32_t length, bool closed,
                    CYModemHeader& header) {
  std::int32_t i = 0;
  std::int64_t value = 0;
  if (!ReadNumber(text, length, closed, i, 10, true, YMODEM_MAX_FILE_SIZE, value)) return;
  header.size = static_cast<std::int32_t>(value);
  if (!ReadNumber(text, length, closed, i, 8, false, INT64_MAX / 8, value)) return;
  header.time = value;
  if (!ReadNumber(text, length, closed, i, 8, false, 07777777, value)) return;
  header.mode = static_cast<std::int32_t>(value);
}

// frame := lead, number and complement.
void StartFrame(CByteBuffer& frame, std::uint8_t lead, std::uint8_t number) {
  frame.Clear();
  frame.Append(lead);
  frame.Append(number);
  frame.Append(0xFF - number);
}

// Appends the CRC of the frame's n data bytes, high byte first.
void FinishFrame(CByteBuffer& frame, std::int32_t n) {
  const std::uint16_t crc = YModemCrc16(frame.Data() + YMODEM_DATA_OFFSET, n);
  frame.Append(crc >> 8);
  frame.Append(crc & 0xFF);
}

void AppendText(CByteBuffer& frame, const std::string& text) {
  frame.AppendBytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                    static_cast<std::int32_t>(text.size()));
}

// The size field's text: the size, then time and mode in octal when either is known (and
// wanted).
std::string SizeText(const CYModemHeader& header, bool withTimeAndMode) {
  char size[64];
  if (!withTimeAndMode ||
      (header.time == YMODEM_TIME_UNKNOWN && header.mode == YMODEM_MODE_UNKNOWN)) {
    std::snprintf(size, sizeof size, "%d", static_cast<int>(header.size));
  } else {
    const long long time = header.time == YMODEM_TIME_UNKNOWN ? 0 : header.time;
    const unsigned mode =
        header.mode == YMODEM_MODE_UNKNOWN ? 0u : static_cast<unsigned>(header.mode);
    std::snprintf(size, sizeof size, "%d %llo %o", static_cast<int>(header.size), time, mode);
  }
  return size;
}

}  // namespace

std::uint16_t YModemCrc16(const std::uint8_t* data, std::int32_t length) {
  return Crc16(data, length);
}

std::string YModemSendName(const std::string& path) { return AfterLastSeparator(path, false); }

std::string YModemReduceName(const std::string& name) { return AfterLastSeparator(name, true); }

std::int32_t YModemDataLength(std::uint8_t lead) {
  if (lead == YMODEM_SOH) return YMODEM_SHORT_DATA;
  if (lead == YMODEM_STX) return YMODEM_LONG_DATA;
  return 0;
}

std::int32_t YModemHeaderFieldLength(const CYModemHeader& header, bool withTimeAndMode) {
  return static_cast<std::int32_t>(header.name.size() + 1 +
                                   SizeText(header, withTimeAndMode).size() + 1);
}

bool YModemHeaderFits(const CYModemHeader& header) {
  return YModemHeaderFieldLength(header, false) <= YMODEM_LONG_DATA;
}

// A name that needs more than the 128 bytes takes a 1024-byte block 0;
// time and mode go only where they still fit.
void BuildYModemHeaderFrame(CByteBuffer& frame, const CYModemHeader& header) {
  const bool shortFits = YModemHeaderFieldLength(header) <= YMODEM_SHORT_DATA;
  const std::int32_t n = shortFits ? YMODEM_SHORT_DATA : YMODEM_LONG_DATA;
  const bool withTimeAndMode = YModemHeaderFieldLength(header) <= n;
  StartFrame(frame, shortFits ? YMODEM_SOH : YMODEM_STX, 0);
  AppendText(frame, header.name);
  frame.Append(0x00);
  AppendText(frame, SizeText(header, withTimeAndMode));
  frame.Append(0x00);
  frame.PadTo(YMODEM_DATA_OFFSET + n, 0x00);
  FinishFrame(frame, n);
}

void BuildYModemEndOfBatchFrame(CByteBuffer& frame) {
  StartFrame(frame, YMODEM_SOH, 0);
  frame.PadTo(YMODEM_DATA_OFFSET + YMODEM_SHORT_DATA, 0x00);
  FinishFrame(frame, YMODEM_SHORT_DATA);
}

void BuildYModemDataFrame(CByteBuffer& frame, std::uint8_t number, const std::uint8_t* data,
                          std::int32_t count) {
  StartFrame(frame, YMODEM_STX, number);
  if (count > 0) frame.AppendBytes(data, count);
  frame.PadTo(YMODEM_DATA_OFFSET + YMODEM_LONG_DATA, YMODEM_PADDING);
  FinishFrame(frame, YMODEM_LONG_DATA);
}

bool CheckYModemFrame(const std::uint8_t* block, std::int32_t n) {
  if (block[1] + block[2] != 0xFF) return false;
  const std::uint16_t crc = YModemCrc16(block + YMODEM_DATA_OFFSET, n);
  return block[YMODEM_DATA_OFFSET + n] == (crc >> 8) &&
         block[YMODEM_DATA_OFFSET + n + 1] == (crc & 0xFF);
}

bool IsYModemEndOfBatch(const std::uint8_t* block) { return block[YMODEM_DATA_OFFSET] == 0x00; }

// The name runs to the first 0x00 of the data field, the size field from
// there to the next 0x00 or the end of the data field. A name without its 0x00 fills the whole
// field and leaves the size unknown; so does a size that runs to the end of the field without
// its 0x00 (senders cut long fields to fit a 128-byte block 0).
CYModemHeader ParseYModemHeader(const std::uint8_t* block, std::int32_t n) {
  constexpr std::int32_t FIRST = YMODEM_DATA_OFFSET;
  const std::int32_t end = FIRST + n;  // one past the data field
  std::int32_t nameEnd = FIRST;
  while (nameEnd < end && block[nameEnd] != 0x00) ++nameEnd;
  CYModemHeader header;
  header.name =
      YModemReduceName(std::string(reinterpret_cast<const char*>(block + FIRST), nameEnd - FIRST));
  if (nameEnd >= end) return header;
  const std::int32_t sizeStart = nameEnd + 1;
  std::int32_t sizeEnd = sizeStart;
  while (sizeEnd < end && block[sizeEnd] != 0x00) ++sizeEnd;
  ParseSizeField(block + sizeStart, sizeEnd - sizeStart, sizeEnd < end, header);
  return header;
}

}  // namespace pelmora
