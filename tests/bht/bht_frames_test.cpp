// Frames of the BHT engine: the heading and data frames it builds, and cutting received frames
// by length, with the BCC compared as unsigned bytes.
#include <gtest/gtest.h>

#include "bht/bht_frame.h"
#include "bht/bht_wire.h"
#include "tests/bht/bht_fixture.h"

namespace pelmora::testing {
namespace {

// Checks frame building and cutting on byte strings in memory, without running a transfer. The
// building tests fill a CByteBuffer, let CompleteFrame finish it and compare it as a string. The
// cutting tests pass a string to CutHeading or CutDataFrame, which take bytes off its front, then
// check both the verdict and what is left. The record length links the two cutters: CutHeading
// adds it up from the field lengths, and CutDataFrame finds the end of a frame from it.
std::string Text(const CByteBuffer& frame) {
  // The explicit length keeps zero bytes, at which a bare pointer would end the string.
  return std::string(reinterpret_cast<const char*>(frame.Data()),
                     static_cast<std::size_t>(frame.GetLength()));
}

class BhtFrames : public CBhtTest {
 protected:
  // BuildHeading writes from SOH through the field lengths; CompleteFrame then appends ETX and the
  // BCC.
  std::string SendHeading(const std::string& name, int count) {
    CByteBuffer frame;
    bht::BuildHeading(frame, name, count, sizes.data(), static_cast<std::int32_t>(sizes.size()));
    bht::CompleteFrame(frame);
    return Text(frame);
  }
  // Hides the base fixture's Declare: the sizes stay in this vector for SendHeading and do not
  // reach the engine.
  void Declare(std::initializer_list<std::int32_t> declared) { sizes = declared; }
  std::vector<std::int32_t> sizes;
};

TEST_F(BhtFrames, HeadingLayout) {
  Declare({10, 5});
  const std::string frame = SendHeading("STOCK", 3);
  const std::string expected =
      Wire(bht::SOH) + "STOCK       " + "00003" + "02" + "10" + "05" + Wire(bht::ETX);
  // SOH 1 + name 12 + count 5 + field count 2 + two lengths of 2 + ETX 1 + BCC 1 = 26. A shorter
  // frame must stop the test here, as byte 25 is read below.
  ASSERT_EQ(frame.size(), 26u);
  EXPECT_EQ(frame.substr(0, 25), expected);
  std::uint8_t bcc = 0;
  // The BCC is the XOR of what follows SOH, ETX included, so the loop starts at 1.
  for (std::size_t i = 1; i < 25; ++i) bcc ^= static_cast<std::uint8_t>(frame[i]);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[25]), bcc);
  // Ties the engine's builder to the terminal's, whose headings are the input of the cutting tests
  // below.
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
  // 0x41 ^ 0x31 = 0x70, and with ETX 0x03 that gives 0x73; STX is left out.
  EXPECT_EQ(Text(frame), Wire(bht::STX, 'A', '1', bht::ETX, 0x73));
}

TEST_F(BhtFrames, HeadingIsCutAtItsEtxOnceTheBccHasArrived) {
  const std::string frame = CBhtFrames::Heading("STOCK", 3, {10, 5});
  bht::CHeading heading;
  std::string text = frame.substr(0, frame.size() - 1);  // ETX here, BCC not yet
  EXPECT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::INCOMPLETE);
  EXPECT_EQ(text, frame.substr(0, frame.size() - 1));
  // 17 bytes end after the fourth of the five count digits, with no ETX yet.
  text = frame.substr(0, 17);
  EXPECT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::INCOMPLETE);

  text = frame + Wire(bht::STX) + "rest";
  EXPECT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::TAKEN);
  EXPECT_EQ(heading.frame, frame);
  EXPECT_EQ(text, Wire(bht::STX) + "rest");
  // The name keeps its padding to twelve bytes.
  EXPECT_EQ(heading.name, "STOCK       ");
  EXPECT_EQ(heading.recordCount, 3);
  EXPECT_EQ(heading.fieldCount, 2);
  EXPECT_EQ(heading.fieldLengths[0], 10);
  EXPECT_EQ(heading.fieldLengths[1], 5);
  EXPECT_EQ(heading.recordLength, 15);
  EXPECT_EQ(heading.bccIndex, 25);
}

TEST_F(BhtFrames, HeadingWithWrongBccIsStillRead) {
  bht::CHeading heading;
  // The frame is consumed and its fields are filled in although the verdict is BAD_BCC.
  std::string text = CBhtFrames::WithWrongBcc(CBhtFrames::Heading("SECOND", 7, {4}));
  EXPECT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::BAD_BCC);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(heading.recordCount, 7);
  EXPECT_EQ(heading.recordLength, 4);
  EXPECT_EQ(heading.name, "SECOND      ");
}

// A control byte that never stands in a heading ends it wherever it comes, its name field
// included; the bytes before it are dropped and the byte itself is looked at next.
TEST_F(BhtFrames, AControlByteBreaksTheHeadingOffWhereverItStands) {
  for (const std::uint8_t control : {bht::EOT, bht::ENQ, bht::SOH, bht::STX}) {
    for (const std::size_t at :
         {std::size_t{1}, std::size_t{6}, std::size_t{12}, std::size_t{15}}) {
      SCOPED_TRACE(std::to_string(control) + " at " + std::to_string(at));
      bht::CHeading heading;
      std::string text =
          CBhtFrames::Heading("STOCKNAME", 3, {10, 5}).substr(0, at) + Wire(control) + "more";
      EXPECT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::MALFORMED);
      EXPECT_EQ(text, Wire(control) + "more");
    }
  }
}

TEST_F(BhtFrames, HeadingWhoseLengthsAddUpBelowZeroIsMalformedAndCutsNoFrames) {
  std::string name = "NEG";
  name.resize(12, ' ');
  bht::CHeading heading;
  std::string text = CBhtFrames::RawHeading(name +
                                            "00001"
                                            "02"
                                            "-7"
                                            "03");
  EXPECT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::MALFORMED);
  // The sum -7 + 3 is stored even though the heading is refused, so CutDataFrame must cope with
  // it.
  EXPECT_EQ(heading.recordLength, -4);
  std::string frame, record;
  text = Wire(bht::STX, bht::ETX, bht::ETX);  // what a length of -4 + 3 would "cut"
  EXPECT_EQ(bht::CutDataFrame(text, heading.recordLength, frame, record), bht::EDataCut::REJECTED);
  EXPECT_EQ(text.size(), 2u);  // only the STX is dropped
}

TEST_F(BhtFrames, HeadingWithoutFieldsGivesEmptyRecords) {
  bht::CHeading heading;
  std::string text = CBhtFrames::Heading("EMPTY", 1, {});
  ASSERT_EQ(bht::CutHeading(text, heading), bht::EHeadingCut::TAKEN);
  EXPECT_EQ(heading.recordLength, 0);
  std::string frame, record = "old";
  // With no data the BCC covers ETX alone and equals it, so the second ETX here is the BCC.
  text = Wire(bht::STX, bht::ETX, bht::ETX);
  EXPECT_EQ(bht::CutDataFrame(text, heading.recordLength, frame, record), bht::EDataCut::TAKEN);
  EXPECT_EQ(record, "");
}

TEST_F(BhtFrames, DataFramesAreCutByLength) {
  // Control bytes as data: a cutter that searched for ETX would stop at the first byte.
  const std::string record = Wire(bht::ETX, bht::EOT, bht::STX, bht::SOH, bht::NAK);
  const std::string frame = CBhtFrames::Data(record);
  // The whole frame is 5 + 3 = 8 bytes, so this is one short.
  std::string text = frame.substr(0, 7), cut, taken;
  EXPECT_EQ(bht::CutDataFrame(text, 5, cut, taken), bht::EDataCut::INCOMPLETE);
  text = frame + Wire(bht::EOT);
  EXPECT_EQ(bht::CutDataFrame(text, 5, cut, taken), bht::EDataCut::TAKEN);
  EXPECT_EQ(taken, record);
  EXPECT_EQ(cut, frame);
  EXPECT_EQ(text, Wire(bht::EOT));
}

TEST_F(BhtFrames, MisplacedEtxLosesExactlyOneFrameLength) {
  const std::string good = CBhtFrames::Data("WXYZ");
  // The 7 bytes cut are STX a b STX W X Y. ETX is due at index 5, where X stands, so all 7 go, and
  // Z, ETX and the BCC of the good frame remain.
  std::string text = Wire(bht::STX) + "ab" + good;  // a valid frame begins inside the first 7 bytes
  std::string frame, record;
  EXPECT_EQ(bht::CutDataFrame(text, 4, frame, record), bht::EDataCut::REJECTED);
  EXPECT_EQ(text, good.substr(4));
}

TEST_F(BhtFrames, WrongBccIsRejectedAndHighBccIsAccepted) {
  std::string text = CBhtFrames::WithWrongBcc(CBhtFrames::Data("A")), frame, record;
  EXPECT_EQ(bht::CutDataFrame(text, 1, frame, record), bht::EDataCut::REJECTED);
  EXPECT_TRUE(text.empty());
  // 0x83 ^ 0x03 = 0x80, which a signed char would hold as -128 and never match with 128.
  const std::string high = CBhtFrames::Data("\x83");  // BCC 0x80
  ASSERT_EQ(static_cast<std::uint8_t>(high.back()), 0x80);
  text = high;
  EXPECT_EQ(bht::CutDataFrame(text, 1, frame, record), bht::EDataCut::TAKEN);
}

TEST_F(BhtFrames, FieldSizesStopAt255) {
  engine.ClearFieldSizes();
  for (int i = 0; i < 255; ++i) EXPECT_EQ(engine.AddFieldSize(1), i + 1);
  // AddFieldSize returns the number of sizes held, so the 256th call still reports 255.
  EXPECT_EQ(engine.AddFieldSize(7), 255);
  engine.ClearFieldSizes();
  EXPECT_EQ(engine.AddFieldSize(3), 1);
}

}  // namespace
}  // namespace pelmora::testing
