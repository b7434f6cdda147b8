// The block protocol's frames as pure functions on the caller's buffers (any thread): the wire
// bytes, the field layout, building the header and data frames, reading a received one, and
// finding frames in the bytes received (resynchronising past what cannot begin one).
#pragma once

#include <cstdint>
#include <string>

#include "serial/byte_buffer.h"

namespace pelmora {

// Wire bytes.
constexpr std::uint8_t BLOCK_STX = 0x02;
constexpr std::uint8_t BLOCK_ETX = 0x03;
constexpr std::uint8_t BLOCK_MARK = 0x01;  // second byte of a header or data frame
constexpr std::uint8_t BLOCK_REQUEST = 0x0E;
constexpr std::uint8_t BLOCK_ACCEPT = 0x0F;
constexpr std::uint8_t BLOCK_END = 0x12;
constexpr std::uint8_t BLOCK_PAD = 0x20;  // fills fields and the payload
constexpr std::int32_t BLOCK_CONTROL_SIZE = 3;
constexpr std::int32_t BLOCK_FRAME_SIZE = 142;
constexpr std::int32_t BLOCK_PAYLOAD_SIZE = 128;
constexpr std::int32_t BLOCK_NAME_LENGTH = 14;       // longest transmission name
constexpr std::int32_t BLOCK_LARGEST_FILE = 999999;  // what the 6 size digits can say
constexpr std::int32_t BLOCK_LAST_NUMBER = 9999;     // numbering restarts at 1 after it
constexpr std::int32_t BLOCK_HEADER_NUMBER = 1;

// Offsets inside a header or data frame.
constexpr std::int32_t BLOCK_NUMBER_OFFSET = 2;
constexpr std::int32_t BLOCK_NUMBER_DIGITS = 5;
constexpr std::int32_t BLOCK_LENGTH_OFFSET = 7;
constexpr std::int32_t BLOCK_LENGTH_DIGITS = 3;
constexpr std::int32_t BLOCK_PAYLOAD_OFFSET = 10;
constexpr std::int32_t BLOCK_SIZE_DIGITS = 6;       // what a sender writes
constexpr std::int32_t BLOCK_SIZE_FIELD_WIDTH = 7;  // what a receiver reads
constexpr std::int32_t BLOCK_NAME_OFFSET = 17;
constexpr std::int32_t BLOCK_NAME_FIELD_WIDTH = 14;
constexpr std::int32_t BLOCK_CHECKSUM_OFFSET = 138;
constexpr std::int32_t BLOCK_CHECKSUM_DIGITS = 3;
constexpr std::int32_t BLOCK_ETX_OFFSET = 141;

// Appends the decimal text of value (a minus sign first when negative), cut to its first
// `digits` characters, then pads the buffer with spaces up to `column`.
void AppendNumberField(CByteBuffer& buffer, std::int32_t value, std::int32_t digits,
                       std::int32_t column);

// XOR of the payload bytes (offsets 10 to 137); bytes the buffer does not hold count as 0.
std::uint8_t PayloadChecksum(const CByteBuffer& buffer);

// The field of `width` bytes at `offset` read as atoi reads text: leading white space skipped,
// an optional sign, then digits up to the first other byte; 0 when there are no digits.
std::int32_t FieldValue(const CByteBuffer& buffer, std::int32_t offset, std::int32_t width);

// True when the field, read as FieldValue reads it, holds at least one digit.
bool FieldHasDigits(const CByteBuffer& buffer, std::int32_t offset, std::int32_t width);

// The header frame: number 1, length 128, the size and the name in the payload.
void BuildHeaderFrame(CByteBuffer& frame, std::int32_t fileSize, const std::string& name);

// A data frame carrying the first count bytes of payload (0 to 128).
void BuildDataFrame(CByteBuffer& frame, std::int32_t number, const std::uint8_t* payload,
                    std::int32_t count);

// A received header frame, as its fields read.
struct CBlockHeader {
  std::int32_t number = 0;
  std::int32_t size = 0;
  bool sizeReadable = false;  // the size field holds digits
  std::string name;           // trailing spaces removed, lower case
  bool checksumCorrect = false;
};
CBlockHeader ReadHeaderFrame(const CByteBuffer& frame);

// A received data frame: its number and whether its checksum field matches its payload.
struct CBlockData {
  std::int32_t number = 0;
  bool checksumCorrect = false;
};
CBlockData ReadDataFrame(const CByteBuffer& frame);

// The frames at the front of the received bytes; they only read them.
bool IsRequestFrame(const CByteBuffer& received);
bool IsAcceptFrame(const CByteBuffer& received);
bool IsEndFrame(const CByteBuffer& received);
bool StartsBlockFrame(const CByteBuffer& received);  // STX and the mark: a header or data frame
bool HoldsBlockFrame(const CByteBuffer& received);   // all of one, its ETX in place

// What the sender finds at the front of the received bytes.
enum class CBlockAnswer { NONE, ACCEPT, REQUEST, END, OTHER };

// Takes the control frame at the front. Before the header is accepted everything else is
// dropped (clearOther, OTHER); later, bytes up to the next STX are dropped, so a stray byte
// does not hide the answer. NONE while fewer than 3 bytes are at the front.
CBlockAnswer TakeAnswer(CByteBuffer& received, bool clearOther);

// What the receiver finds at the front of the received bytes.
enum class CBlockArrival { NONE, FRAME, END };

// Resynchronises the front (bytes that cannot begin a frame are dropped, and so is the STX of
// a frame whose 142nd byte is no ETX) and says what is there: a whole header or data frame
// (left in place), the end frame (taken off), or nothing usable yet.
CBlockArrival ExamineFront(CByteBuffer& received);

// Drops bytes until the front may begin a header or data frame or the end frame (an STX alone
// may still become one).
void DropUnusableFront(CByteBuffer& received);

// The frame begun at the front will not complete: it is dropped; a complete frame or end
// frame behind it stays.
void DropStaleFrame(CByteBuffer& received);

// How many more bytes the bytes received need before they can end a wait (0: they can): for
// an answer (a control frame's worth), for the start of a frame (the two bytes that start it,
// or a byte that cannot), for a frame (a whole frame or end frame at the front, or a byte
// there that cannot begin one).
std::int32_t AnswerWaitMissing(const CByteBuffer& received);
std::int32_t FrameStartWaitMissing(const CByteBuffer& received);
std::int32_t FrameWaitMissing(const CByteBuffer& received);
// Whether they can end it.
inline bool MayEndAnswerWait(const CByteBuffer& received) {
  return AnswerWaitMissing(received) == 0;
}
inline bool MayEndFrameStartWait(const CByteBuffer& received) {
  return FrameStartWaitMissing(received) == 0;
}
inline bool MayEndFrameWait(const CByteBuffer& received) { return FrameWaitMissing(received) == 0; }

// Lower-cases the ASCII letters and the other letters of the ANSI code page (Windows-1250).
std::string LowerCaseAnsi(const std::string& text);

}  // namespace pelmora
