// The BHT frames as pure functions: building a heading and completing a frame for sending,
// cutting a heading or a data frame from the front of the received text, and reading the
// heading's numbers. Any thread; they touch only the caller's buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "serial/byte_buffer.h"

namespace pelmora {

namespace bht {

// What cutting a heading off the front of the received text gave.
enum class EHeadingCut {
  TAKEN,
  BAD_BCC,
  INCOMPLETE,  // it may still complete: the text is left alone
  // Lengths that add up to less than 0, a heading longer than the longest legal one (99
  // fields) without its ETX, or one broken off by a control character anywhere behind its SOH.
  MALFORMED,
};
// What cutting a data frame off the front of the received text gave.
enum class EDataCut {
  TAKEN,
  REJECTED,    // damaged: its bytes are dropped
  INCOMPLETE,  // the text is left alone
};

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

// text begins with SOH. Cuts the heading off at its ETX once its BCC has arrived (TAKEN or
// BAD_BCC, and heading holds it; MALFORMED when its lengths add up to less than 0), leaves text
// alone while it may still complete (INCOMPLETE), and drops its bytes when it cannot be a
// heading (MALFORMED).
EHeadingCut CutHeading(std::string& text, CHeading& heading);

// text begins with STX. Cuts one data frame of recordLength + 3 bytes off its front: TAKEN
// with frame and record set, REJECTED when it is damaged, INCOMPLETE while it is incomplete.
EDataCut CutDataFrame(std::string& text, std::int32_t recordLength, std::string& frame,
                      std::string& record);

}  // namespace bht
}  // namespace pelmora
