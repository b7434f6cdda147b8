// The BHT frames as pure functions: building a heading and completing a frame for sending,
// cutting a heading or a data frame from the front of the received text, and reading the
// heading's numbers. Any thread; they touch only the caller's buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "serial/byte_buffer.h"

namespace pelmora {

// Outcomes of cutting frames out of the received text.
constexpr std::int32_t HEADING_TAKEN = 60;
constexpr std::int32_t HEADING_BAD_BCC = 61;
constexpr std::int32_t HEADING_INCOMPLETE = 62;
constexpr std::int32_t DATA_TAKEN = 63;
constexpr std::int32_t DATA_REJECTED = 64;
constexpr std::int32_t DATA_INCOMPLETE = 65;
// Lengths that add up to less than 0, a heading longer than the longest legal one (99 fields)
// without its ETX, or one broken off by a control character anywhere behind its SOH.
constexpr std::int32_t HEADING_MALFORMED = 66;

namespace bht {

constexpr std::int32_t MAX_HEADING_FIELDS = 200;  // field lengths a received heading may fill

// A received heading, as its bytes give it.
struct CHeading {
  std::string frame;  // SOH through BCC
  std::string name;   // its 12 name bytes, as received
  std::int32_t recordCount = 0;
  std::int32_t fieldCount = 0;
  std::array<std::int32_t, MAX_HEADING_FIELDS> fieldLengths{};
  std::int32_t recordLength = 0;  // the sum of the field lengths
  std::int32_t bccIndex = 0;      // where the BCC stands in frame; 0 while nothing was cut
};

// atoi over bytes [pos, pos + count) of text: leading blanks, one sign, digits up to the first
// non-digit; bytes beyond the end of text do not exist; no digits give 0.
std::int32_t ReadNumber(const std::string& text, std::size_t pos, std::size_t count);

// frame := SOH, the name filled with spaces to 12 bytes, the record count ("%.5d"), the field
// count ("%.2d") and each field size ("%.2d"): a heading without its ETX and BCC.
void BuildHeading(CByteBuffer& frame, const std::string& name, std::int32_t recordCount,
                  const std::int32_t* sizes, std::int32_t fieldCount);

// Appends ETX and the BCC (the exclusive-or of every byte after the first, ETX included).
void CompleteFrame(CByteBuffer& frame);

// text begins with SOH. Cuts the heading off at its ETX once its BCC has arrived (60 or 61, and
// heading holds it; 66 when its lengths add up to less than 0), leaves text alone while it may
// still complete (62), and drops its bytes when it cannot be a heading (66).
std::int32_t CutHeading(std::string& text, CHeading& heading);

// text begins with STX. Cuts one data frame of recordLength + 3 bytes off its front: 63 with
// frame and record set, 64 when it is damaged (its bytes dropped), 65 while it is incomplete.
std::int32_t CutDataFrame(std::string& text, std::int32_t recordLength, std::string& frame,
                          std::string& record);

}  // namespace bht
}  // namespace pelmora
