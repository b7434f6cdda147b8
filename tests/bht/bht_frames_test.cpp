// Frames of the BHT engine: the heading and data frames it builds, and cutting received frames
// by length, with the BCC compared as unsigned bytes.
#include <gtest/gtest.h>

#include "bht/bht_frame.h"
#include "bht/bht_wire.h"
#include "tests/bht/bht_fixture.h"

namespace pelmora::testing {
namespace {

// Builds heading and data frames and compares them byte for byte, then loads received bytes
// straight into engine.rxText and takes frames out of them. The tests that take frames check three
// things: the result code, the members filled in, and exactly which bytes stay in rxText for the
// next call. TakeDataFrame finds a frame's end from headingRecordLength, so a heading must be
// taken first or the test must set that member itself. CBhtFrames supplies independently built
// frames, which ties the engine's layout to that of the scripted terminal.
std::string Text(const CByteBuffer& frame) {
  // The explicit length keeps NUL bytes that a plain C string conversion would stop at.
  return std::string(reinterpret_cast<const char*>(frame.Data()),
                     static_cast<std::size_t>(frame.GetLength()));
}

class BhtFrames : public CBhtTest {
 protected:
  std::string SendHeading(const std::string& name, int count) {
    CByteBuffer frame;
    bht::BuildHeading(frame, name, count, sizes.data(), static_cast<std::int32_t>(sizes.size()));
    bht::CompleteFrame(frame);
    return Text(frame);
  }
  // Hides the fixture's Declare: the sizes stay in this class for BuildHeading and never reach the
  // engine's own field list.
  void Declare(std::initializer_list<std::int32_t> declared) { sizes = declared; }
  std::vector<std::int32_t> sizes;
};

TEST_F(BhtFrames, HeadingLayout) {
  Declare({10, 5});
  const std::string frame = SendHeading("STOCK", 3);
  const std::string expected =
      std::string("\x01") + "STOCK       " + "00003" + "02" + "10" + "05" + "\x03";
  // 1 SOH + 12 name + 5 record count + 2 field count + 2 x 2 field lengths + ETX + BCC = 26.
  ASSERT_EQ(frame.size(), 26u);
  EXPECT_EQ(frame.substr(0, 25), expected);
  std::uint8_t bcc = 0;
  // The BCC is the XOR of everything after the SOH up to and including the ETX, here indexes 1 to
  // 24.
  for (std::size_t i = 1; i < 25; ++i) bcc ^= static_cast<std::uint8_t>(frame[i]);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[25]), bcc);
  EXPECT_EQ(frame, CBhtFrames::Heading("STOCK", 3, {10, 5}));
}

TEST_F(BhtFrames, NamesFillTwelveBytes) {
  Declare({1});
  EXPECT_EQ(SendHeading("ABCDEFGHIJKL", 1).substr(1, 12), "ABCDEFGHIJKL");
  EXPECT_EQ(SendHeading("", 1).substr(1, 12), std::string(12, ' '));
}

TEST_F(BhtFrames, DataFrameOfARecord) {
  CByteBuffer frame;
  frame.Append(bht::STX);
  frame.Append('A');
  frame.Append('1');
  bht::CompleteFrame(frame);
  // 0x41 ^ 0x31 ^ 0x03 = 0x73; the STX is left out of the BCC, as the SOH is in a heading.
  EXPECT_EQ(Text(frame), Bytes({0x02, 0x41, 0x31, 0x03, 0x73}));
}

TEST_F(BhtFrames, HeadingIsCutAtItsEtxOnceTheBccHasArrived) {
  const std::string frame = CBhtFrames::Heading("STOCK", 3, {10, 5});
  engine.rxText = frame.substr(0, frame.size() - 1);  // ETX here, BCC not yet
  EXPECT_EQ(engine.TakeHeadingFrame(), HEADING_INCOMPLETE);
  EXPECT_EQ(engine.rxText, frame.substr(0, frame.size() - 1));
  // 17 bytes end inside the record count, after four of its five digits.
  engine.rxText = frame.substr(0, 17);
  EXPECT_EQ(engine.TakeHeadingFrame(), HEADING_INCOMPLETE);

  engine.rxText = frame + "\x02rest";
  EXPECT_EQ(engine.TakeHeadingFrame(), HEADING_TAKEN);
  EXPECT_EQ(engine.headingFrame, frame);
  EXPECT_EQ(engine.rxText, "\x02rest");
  EXPECT_EQ(engine.fileName, "STOCK       ");
  EXPECT_EQ(engine.headingRecordCount, 3);
  EXPECT_EQ(engine.headingFieldCount, 2);
  EXPECT_EQ(engine.headingFieldLengths[0], 10);
  EXPECT_EQ(engine.headingFieldLengths[1], 5);
  EXPECT_EQ(engine.headingRecordLength, 15);
  EXPECT_EQ(engine.bccIndex, 25);
}

// The members are filled in even when the result is HEADING_BAD_BCC, so their values alone do not
// show that a heading was accepted.
TEST_F(BhtFrames, HeadingWithWrongBccStillReplacesTheHeadingMembers) {
  engine.rxText = CBhtFrames::Heading("FIRST", 3, {10, 5});
  ASSERT_EQ(engine.TakeHeadingFrame(), HEADING_TAKEN);
  engine.rxText = CBhtFrames::WithWrongBcc(CBhtFrames::Heading("SECOND", 7, {4}));
  EXPECT_EQ(engine.TakeHeadingFrame(), HEADING_BAD_BCC);
  EXPECT_EQ(engine.headingRecordCount, 7);
  EXPECT_EQ(engine.headingRecordLength, 4);
  EXPECT_EQ(engine.fileName, "SECOND      ");
}

TEST_F(BhtFrames, HeadingWhoseLengthsAddUpBelowZeroIsMalformedAndCutsNoFrames) {
  std::string name = "NEG";
  name.resize(12, ' ');
  engine.rxText = CBhtFrames::RawHeading(name +
                                         "00001"
                                         "02"
                                         "-7"
                                         "03");
  EXPECT_EQ(engine.TakeHeadingFrame(), HEADING_MALFORMED);
  EXPECT_EQ(engine.headingRecordLength, -4);
  engine.rxText = Bytes({0x02, 0x03, 0x03});  // what a length of -4 + 3 would "cut"
  // The frame length would be -1, so the bytes are rejected although they form a valid empty
  // frame.
  EXPECT_EQ(engine.TakeDataFrame(), DATA_REJECTED);
  EXPECT_EQ(engine.rxText.size(), 2u);  // only the STX is dropped
}

TEST_F(BhtFrames, HeadingWithoutFieldsGivesEmptyRecords) {
  engine.rxText = CBhtFrames::Heading("EMPTY", 1, {});
  ASSERT_EQ(engine.TakeHeadingFrame(), HEADING_TAKEN);
  EXPECT_EQ(engine.headingRecordLength, 0);
  // With record length 0 a frame is 3 bytes, and its BCC equals the ETX, the only byte it covers.
  engine.rxText = Bytes({0x02, 0x03, 0x03});
  EXPECT_EQ(engine.TakeDataFrame(), DATA_TAKEN);
  EXPECT_EQ(engine.recordText, "");
}

TEST_F(BhtFrames, DataFramesAreCutByLength) {
  engine.headingRecordLength = 5;
  // The record holds ETX, EOT, STX and SOH values as data; searching for the ETX instead of
  // counting would end the frame at once.
  const std::string record = Bytes({0x03, 0x04, 0x02, 0x01, 0x15});
  const std::string frame = CBhtFrames::Data(record);
  // A 5-byte record makes an 8-byte frame, so 7 bytes lack just the BCC.
  engine.rxText = frame.substr(0, 7);
  EXPECT_EQ(engine.TakeDataFrame(), DATA_INCOMPLETE);
  engine.rxText = frame + "\x04";
  EXPECT_EQ(engine.TakeDataFrame(), DATA_TAKEN);
  EXPECT_EQ(engine.recordText, record);
  EXPECT_EQ(engine.rxText, "\x04");
}

TEST_F(BhtFrames, MisplacedEtxLosesExactlyOneFrameLength) {
  engine.headingRecordLength = 4;
  const std::string good = CBhtFrames::Data("WXYZ");
  engine.rxText =
      "\x02"
      "ab" +
      good;  // a valid frame begins inside the first 7 bytes
  EXPECT_EQ(engine.TakeDataFrame(), DATA_REJECTED);
  // The ETX is due at index 5, where 'X' stands. All 7 bytes go, including the good frame's STX,
  // 'W', 'X' and 'Y', which leaves 'Z', ETX and BCC.
  EXPECT_EQ(engine.rxText, good.substr(4));
}

TEST_F(BhtFrames, WrongBccIsRejectedAndHighBccIsAccepted) {
  engine.headingRecordLength = 1;
  engine.rxText = CBhtFrames::WithWrongBcc(CBhtFrames::Data("A"));
  EXPECT_EQ(engine.TakeDataFrame(), DATA_REJECTED);
  EXPECT_TRUE(engine.rxText.empty());
  // 0x83 ^ 0x03 = 0x80, which is negative as a signed char and would not equal an unsigned 128.
  const std::string high = CBhtFrames::Data("\x83");  // BCC 0x80
  ASSERT_EQ(static_cast<std::uint8_t>(high.back()), 0x80);
  engine.rxText = high;
  EXPECT_EQ(engine.TakeDataFrame(), DATA_TAKEN);
}

TEST_F(BhtFrames, FieldSizesStopAt255) {
  engine.ClearFieldSizes();
  for (int i = 0; i < 255; ++i) EXPECT_EQ(engine.AddFieldSize(1), i + 1);
  // The 256th size is dropped, not stored over the last one: the count stays 255 and index 254
  // still holds 1.
  EXPECT_EQ(engine.AddFieldSize(7), 255);
  EXPECT_EQ(engine.sendFieldSizes[254], 1);
  engine.ClearFieldSizes();
  EXPECT_EQ(engine.AddFieldSize(3), 1);
}

}  // namespace
}  // namespace pelmora::testing
