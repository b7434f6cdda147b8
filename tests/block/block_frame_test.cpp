// Field helpers of the block protocol's frames, the frames built and read, and the tests on the
// received bytes: what the sender and the receiver find at the front, and which arrivals may end
// a wait.
#include "block/block_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora {
namespace {

// Takes the length from the buffer rather than stopping at a zero byte, so whole frames can be
// compared.
std::string Text(const CByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()),
                     static_cast<std::size_t>(buffer.GetLength()));
}

struct CFieldCase {
  // digits is the most characters of the number that are kept; column is the buffer length the
  // spaces fill up to, not the width of the field.
  std::int32_t value, digits, column;
  const char* expected;
};

class NumberFieldTest : public ::testing::TestWithParam<CFieldCase> {};

TEST_P(NumberFieldTest, DigitsFirstThenSpacesToTheColumn) {
  CByteBuffer buffer;
  AppendNumberField(buffer, GetParam().value, GetParam().digits, GetParam().column);
  EXPECT_EQ(Text(buffer), GetParam().expected);
}

// With 6 digits and column 7, 1234567 loses its last digit and still gets one space: "123456 ". A
// minus sign takes up a place like a digit.
INSTANTIATE_TEST_SUITE_P(
    Fields, NumberFieldTest,
    ::testing::Values(CFieldCase{1, 5, 5, "1    "}, CFieldCase{9999, 5, 5, "9999 "},
                      CFieldCase{128, 3, 3, "128"}, CFieldCase{0, 3, 3, "0  "},
                      CFieldCase{300, 6, 7, "300    "}, CFieldCase{999999, 6, 7, "999999 "},
                      CFieldCase{1234567, 6, 7, "123456 "},  // cut
                      CFieldCase{-5, 3, 3, "-5 "}, CFieldCase{255, 3, 3, "255"}));

// The column counts from the start of the buffer: 2 bytes before the field, 2 digits and 3 spaces
// make 7. The expected text is joined from two literals because a hex escape would swallow the
// digits 42 behind it.
TEST(NumberFieldTest, PadsUpToAnAbsoluteColumn) {
  CByteBuffer buffer;
  buffer.Append(0x02);
  buffer.Append(0x01);
  AppendNumberField(buffer, 42, 5, 7);
  EXPECT_EQ(Text(buffer), std::string("\x02\x01") + "42   ");
}

// An even number of equal bytes cancels out, so 128 spaces give 0. In the second buffer the
// payload gives 0x5A ^ 0x0F ^ 0x81 = 0xD4; taking in the byte at offset 138 as well would give
// 0xA3.
TEST(PayloadChecksumTest, XorOfBytes10To137) {
  CByteBuffer buffer;
  buffer.PadTo(10, 0xFF);  // not part of the payload
  buffer.PadTo(138, 0x20);
  EXPECT_EQ(PayloadChecksum(buffer), 0);  // 128 equal bytes
  CByteBuffer other;
  other.PadTo(10, 0x00);
  other.Append(0x5A);
  other.Append(0x0F);
  // Fills up to offset 136, so that 0x81 becomes the last byte of the payload.
  other.PadTo(137, 0x00);
  other.Append(0x81);
  other.Append(0x77);  // offset 138: outside the payload
  EXPECT_EQ(PayloadChecksum(other), 0x5A ^ 0x0F ^ 0x81);
}

struct CReadCase {
  const char* text;
  std::int32_t expected;
};

class FieldValueTest : public ::testing::TestWithParam<CReadCase> {};

// The two bytes in front make the offset count, and the digit behind shows that the length is kept
// to: "256" would otherwise read as 2567.
TEST_P(FieldValueTest, ReadsAsAtoi) {
  CByteBuffer buffer;
  for (const char* c = "xx"; *c; ++c) buffer.Append(*c);
  const std::string text = GetParam().text;
  for (char c : text) buffer.Append(static_cast<std::uint8_t>(c));
  buffer.Append('7');  // beyond the field
  EXPECT_EQ(FieldValue(buffer, 2, static_cast<std::int32_t>(text.size())), GetParam().expected);
}

// Leading blanks and tabs are skipped, one sign is taken, and reading stops at the first other
// character, so "12a4" gives 12 and "1 2" gives 1. A field without digits gives 0, the same as a
// real zero.
INSTANTIATE_TEST_SUITE_P(Fields, FieldValueTest,
                         ::testing::Values(CReadCase{"300    ", 300}, CReadCase{"  12   ", 12},
                                           CReadCase{"       ", 0}, CReadCase{"abc    ", 0},
                                           CReadCase{"-42    ", -42}, CReadCase{"+42    ", 42},
                                           CReadCase{"12a4   ", 12}, CReadCase{"9999999", 9999999},
                                           CReadCase{"256", 256}, CReadCase{"\t 5", 5},
                                           CReadCase{"1 2", 1}));

// The code page letters do not share one distance to their lower-case forms: 0xD3 moves by 0x20,
// 0x8C by 0x10 and 0xA5 by 0x14. The times sign 0xD7 lies among the capitals but must not move.
TEST(LowerCaseAnsiTest, AsciiAndCodePageLetters) {
  EXPECT_EQ(LowerCaseAnsi("Data.TXT"), "data.txt");
  EXPECT_EQ(LowerCaseAnsi("A-Z_09 "), "a-z_09 ");
  // L stroke, S acute, Z dot, A ogonek, O acute -> their lower-case forms; the times sign stays
  EXPECT_EQ(LowerCaseAnsi("\xA3\x8C\xAF\xA5\xD3\xD7"), "\xB3\x9C\xBF\xB9\xF3\xD7");
}

void Fill(CByteBuffer& buffer, const std::string& text) {
  buffer.AppendBytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                     static_cast<std::int32_t>(text.size()));
}

// A whole control frame of three bytes: STX, the code, ETX.
std::string Control(std::uint8_t code) {
  return std::string{'\x02', static_cast<char>(code), '\x03'};
}

TEST(BlockFrameTest, HeaderBuiltIsReadBack) {
  CByteBuffer frame;
  BuildHeaderFrame(frame, 300, "report.txt");
  ASSERT_EQ(frame.GetLength(), BLOCK_FRAME_SIZE);
  EXPECT_TRUE(HoldsBlockFrame(frame));
  // The first 31 bytes are 2 lead bytes, the number in 5, the count 128 in 3, then the payload
  // from offset 10: the size in 7 and the name in 14. The spaces behind the name are gone again
  // when it is read back.
  EXPECT_EQ(Text(frame).substr(0, 31), std::string("\x02\x01") + "1    128300    report.txt    ");
  const CBlockHeader header = ReadHeaderFrame(frame);
  EXPECT_EQ(header.number, 1);
  EXPECT_EQ(header.size, 300);
  EXPECT_TRUE(header.sizeReadable);
  EXPECT_EQ(header.name, "report.txt");
  EXPECT_TRUE(header.checksumCorrect);
}

// The checksum stands as decimal text in the three bytes from offset 138, before the ETX at 141.
// The letters give 0x60 and the odd number of spaces leaves 0x20, together 0x40, written as "64 ".
TEST(BlockFrameTest, DataFrameCarriesItsCountAndAWrongChecksumIsSeen) {
  const std::vector<std::uint8_t> payload{'a', 'b', 'c'};
  CByteBuffer frame;
  BuildDataFrame(frame, 9999, payload.data(), 3);
  ASSERT_EQ(frame.GetLength(), BLOCK_FRAME_SIZE);
  EXPECT_EQ(Text(frame).substr(2, 11), "9999 3  abc");
  // 'a' ^ 'b' ^ 'c' and 125 spaces: 0x40.
  EXPECT_EQ(Text(frame).substr(138, 4), "64 \x03");
  const CBlockData data = ReadDataFrame(frame);
  EXPECT_EQ(data.number, 9999);
  EXPECT_TRUE(data.checksumCorrect);
  std::string damaged = Text(frame);
  // Offset 11 holds the 'b', the second payload byte. The checksum field keeps 64 while the
  // payload now gives 90, so the two disagree.
  damaged[11] = 'x';
  CByteBuffer received;
  Fill(received, damaged);
  EXPECT_FALSE(ReadDataFrame(received).checksumCorrect);
}

struct CAnswerCase {
  // Becomes the end of the test's name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  const char* label;
  std::string received;
  // Passed to TakeAnswer: false looks past stray bytes for a control frame, true throws such input
  // away and reports OTHER.
  bool clearOther;
  CBlockAnswer answer;
  std::int32_t left;  // bytes left at the front
};

class TakeAnswerTest : public ::testing::TestWithParam<CAnswerCase> {};

// The length is checked as well as the answer because TakeAnswer changes the buffer: an answer
// found is taken off with any stray bytes before it, and what follows stays for the next call.
TEST_P(TakeAnswerTest, FindsTheControlFrame) {
  CByteBuffer received;
  Fill(received, GetParam().received);
  EXPECT_EQ(TakeAnswer(received, GetParam().clearOther), GetParam().answer);
  EXPECT_EQ(received.GetLength(), GetParam().left);
}

// In request_then_more, 3 of the 4 bytes are taken and 1 is left. Two bytes are too few to judge,
// so they stay untouched. The last two cases receive the same bytes and differ only in clearOther.
INSTANTIATE_TEST_SUITE_P(
    Fronts, TakeAnswerTest,
    ::testing::Values(CAnswerCase{"accept", Control(BLOCK_ACCEPT), false, CBlockAnswer::ACCEPT, 0},
                      CAnswerCase{"request_then_more", Control(BLOCK_REQUEST) + "\x02", false,
                                  CBlockAnswer::REQUEST, 1},
                      CAnswerCase{"end", Control(BLOCK_END), true, CBlockAnswer::END, 0},
                      CAnswerCase{"two_bytes", "\x02\x0f", false, CBlockAnswer::NONE, 2},
                      CAnswerCase{"stray_byte_before_accept", "U" + Control(BLOCK_ACCEPT), false,
                                  CBlockAnswer::ACCEPT, 0},
                      CAnswerCase{"stray_byte_in_the_header_exchange", "U" + Control(BLOCK_ACCEPT),
                                  true, CBlockAnswer::OTHER, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct CFrontCase {
  const char* label;
  std::string received;
  CBlockArrival arrival;
  std::int32_t left;
};

class ExamineFrontTest : public ::testing::TestWithParam<CFrontCase> {};

// A whole valid frame of 142 bytes, which the cases below cut short or put other bytes before.
std::string HeaderText() {
  CByteBuffer frame;
  BuildHeaderFrame(frame, 5, "f");
  return Text(frame);
}

// A whole frame is only reported and stays at the front to be read, whereas an end frame is taken
// off by the call itself.
TEST_P(ExamineFrontTest, ResynchronisesAndSaysWhatIsThere) {
  CByteBuffer received;
  Fill(received, GetParam().received);
  EXPECT_EQ(ExamineFront(received), GetParam().arrival);
  EXPECT_EQ(received.GetLength(), GetParam().left);
}

// An unfinished frame is kept, since the rest may still come. In truncated_frame_then_good_one,
// 141 bytes stand before the good frame, so its STX falls where the first one's ETX is due; the
// broken one is dropped and 142 of 283 bytes are left.
INSTANTIATE_TEST_SUITE_P(
    Fronts, ExamineFrontTest,
    ::testing::Values(
        CFrontCase{"whole_frame_stays", HeaderText(), CBlockArrival::FRAME, BLOCK_FRAME_SIZE},
        CFrontCase{"garbage_before_frame", "xy" + HeaderText(), CBlockArrival::FRAME,
                   BLOCK_FRAME_SIZE},
        CFrontCase{"end_frame_taken_off", Control(BLOCK_END) + "\x02", CBlockArrival::END, 1},
        CFrontCase{"half_frame_waits", HeaderText().substr(0, 100), CBlockArrival::NONE, 100},
        CFrontCase{"truncated_frame_then_good_one", HeaderText().substr(0, 141) + HeaderText(),
                   CBlockArrival::FRAME, BLOCK_FRAME_SIZE},
        CFrontCase{"request_is_dropped", Control(BLOCK_REQUEST), CBlockArrival::NONE, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// What each wait still needs of what arrived (0: the arrival may end it).
struct CWakeCase {
  const char* label;
  std::string received;
  // Counts of bytes, one for each kind of wait: for an answer, for the start of a frame, and for a
  // whole frame.
  std::int32_t answer, frameStart, frame;  // the *WaitMissing counts
};

class MayEndWaitTest : public ::testing::TestWithParam<CWakeCase> {};

// Each MayEnd function must agree with its count: true exactly when nothing is missing.
TEST_P(MayEndWaitTest, OnlyArrivalsThatCanEndTheWait) {
  CByteBuffer received;
  Fill(received, GetParam().received);
  EXPECT_EQ(AnswerWaitMissing(received), GetParam().answer);
  EXPECT_EQ(FrameStartWaitMissing(received), GetParam().frameStart);
  EXPECT_EQ(FrameWaitMissing(received), GetParam().frame);
  EXPECT_EQ(MayEndAnswerWait(received), GetParam().answer == 0);
  EXPECT_EQ(MayEndFrameStartWait(received), GetParam().frameStart == 0);
  EXPECT_EQ(MayEndFrameWait(received), GetParam().frame == 0);
}

// The answer wait goes by length alone: 3 less what has arrived, not below 0. The frame waits look
// at the bytes: after STX and mark, 140 more are needed, after a begun end frame one more. Nothing
// at all or a lone STX leaves 1 missing, as the next byte may settle it, and bytes that can begin
// neither frame end both waits at once.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, MayEndWaitTest,
    ::testing::Values(CWakeCase{"nothing", "", 3, 1, 1}, CWakeCase{"lone_stx", "\x02", 2, 1, 1},
                      CWakeCase{"frame_start", "\x02\x01", 1, 0, BLOCK_FRAME_SIZE - 2},
                      CWakeCase{"most_of_a_frame", HeaderText().substr(0, 141), 0, 0, 1},
                      CWakeCase{"whole_frame", HeaderText(), 0, 0, 0},
                      CWakeCase{"end_frame", Control(BLOCK_END), 0, 0, 0},
                      CWakeCase{"end_frame_begun", "\x02\x12", 1, 0, 1},
                      CWakeCase{"stray_byte", "U", 2, 0, 0},
                      CWakeCase{"stx_then_other", "\x02U", 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace pelmora
