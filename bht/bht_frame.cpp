#include "bht/bht_frame.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "bht/bht_wire.h"

namespace pelmora::bht {

namespace {

// The longest legal heading: 99 fields. One that runs longer without its ETX is malformed.
constexpr std::size_t LONGEST_HEADING = 22 + 2 * MAX_FIELD_COUNT;
constexpr std::size_t FIRST_ETX_POSITION = 17;  // the heading's ETX is looked for from here

std::uint8_t ByteAt(const std::string& text, std::size_t pos) {
  return static_cast<std::uint8_t>(text[pos]);
}

std::uint8_t Bcc(const std::string& frame, std::size_t first, std::size_t last) {
  return ComputeBcc(reinterpret_cast<const std::uint8_t*>(frame.data()), first, last);
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A control character that never stands in a heading: the sender has broken off.
bool BreaksHeading(std::uint8_t byte) {
  return byte == EOT || byte == ENQ || byte == SOH || byte == STX;
}

void AppendNumber(CByteBuffer& frame, const char* format, std::int32_t value) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, format, value);
  for (int i = 0; i < n && i < static_cast<int>(sizeof digits) - 1; ++i) frame.Append(digits[i]);
}

void ParseHeading(CHeading& heading) {
  const std::string& frame = heading.frame;
  heading.name = frame.substr(1, std::min<std::size_t>(NAME_LENGTH, frame.size() - 1));
  heading.recordCount = ReadNumber(frame, HEADING_COUNT_OFFSET, 5);
  heading.fieldCount = ReadNumber(frame, HEADING_FIELDS_OFFSET, 2);
  heading.recordLength = 0;
  const std::int32_t fields = std::min(heading.fieldCount, MAX_HEADING_FIELDS);
  for (std::int32_t k = 0; k < fields; ++k) {
    heading.fieldLengths[k] = ReadNumber(frame, HEADING_SIZES_OFFSET + 2 * k, 2);
    heading.recordLength += heading.fieldLengths[k];
  }
}

// The heading whose ETX is at position etx, its BCC behind it.
EHeadingCut CutAtEtx(std::string& text, std::size_t etx, CHeading& heading) {
  heading.frame = text.substr(0, etx + 2);
  text.erase(0, etx + 2);
  heading.bccIndex = static_cast<std::int32_t>(etx + 1);
  ParseHeading(heading);  // before the BCC test: a damaged heading replaces the last one too
  if (Bcc(heading.frame, 1, etx + 1) != ByteAt(heading.frame, etx + 1)) return EHeadingCut::BAD_BCC;
  // Lengths that add up to less than 0 would cut data frames shorter than their framing.
  if (heading.recordLength < 0) return EHeadingCut::MALFORMED;
  return EHeadingCut::TAKEN;
}

}  // namespace

std::int32_t ReadNumber(const std::string& text, std::size_t pos, std::size_t count) {
  const std::size_t end = std::min(text.size(), pos + count);
  std::size_t i = pos;
  while (i < end && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'),
                                   std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

void BuildHeading(CByteBuffer& frame, const std::string& name, std::int32_t recordCount,
                  const std::int32_t* sizes, std::int32_t fieldCount) {
  frame.Clear();
  frame.Append(SOH);
  for (char c : name) frame.Append(static_cast<std::uint8_t>(c));
  frame.PadTo(1 + NAME_LENGTH, ' ');
  AppendNumber(frame, "%.5d", recordCount);
  AppendNumber(frame, "%.2d", fieldCount);
  for (std::int32_t k = 0; k < fieldCount; ++k) AppendNumber(frame, "%.2d", sizes[k]);
}

void CompleteFrame(CByteBuffer& frame) {
  frame.Append(ETX);
  const std::int32_t length = frame.GetLength();
  frame.Append(length < 2 ? 0 : ComputeBcc(frame.Data(), 1, static_cast<std::size_t>(length)));
}

// A heading is malformed, and its bytes are dropped, when it runs past the longest legal
// heading without an ETX, or when a control character that never stands in a heading comes
// anywhere behind its SOH, its name field included: then that byte is looked at next.
EHeadingCut CutHeading(std::string& text, CHeading& heading) {
  const std::size_t size = text.size();
  const std::size_t limit = std::min(size, LONGEST_HEADING);
  for (std::size_t i = 1; i < limit; ++i) {
    const std::uint8_t byte = ByteAt(text, i);
    if (i >= FIRST_ETX_POSITION && byte == ETX) {
      if (i + 1 >= size) return EHeadingCut::INCOMPLETE;  // its BCC is missing
      return CutAtEtx(text, i, heading);
    }
    if (BreaksHeading(byte)) {
      text.erase(0, i);
      return EHeadingCut::MALFORMED;
    }
  }
  if (size < LONGEST_HEADING) return EHeadingCut::INCOMPLETE;
  text.erase(0, LONGEST_HEADING);
  return EHeadingCut::MALFORMED;
}

EDataCut CutDataFrame(std::string& text, std::int32_t recordLength, std::string& frame,
                      std::string& record) {
  if (recordLength < 0) {  // a malformed heading never cuts frames
    text.erase(0, 1);
    return EDataCut::REJECTED;
  }
  const std::size_t n = static_cast<std::size_t>(recordLength) + 3;
  if (text.size() < n) return EDataCut::INCOMPLETE;
  if (ByteAt(text, n - 2) != ETX) {
    text.erase(0, n);
    return EDataCut::REJECTED;
  }
  frame = text.substr(0, n);
  text.erase(0, n);
  if (Bcc(frame, 1, n - 1) != ByteAt(frame, n - 1)) return EDataCut::REJECTED;
  record = frame.substr(1, static_cast<std::size_t>(recordLength));
  return EDataCut::TAKEN;
}

}  // namespace pelmora::bht
