// The block-protocol frame tests of CByteBuffer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "serial/byte_buffer.h"

namespace pelmora {
namespace {

// Pins down when the bytes at the front of a CByteBuffer count as a control frame or a block
// frame. The parameterised cases put one byte sequence to all three control predicates, so a match
// of the wrong kind fails just as a missed one does. The block tests change a buffer step by step,
// so the order of their calls matters.
void Fill(CByteBuffer& buffer, std::initializer_list<int> bytes) {
  for (int b : bytes) buffer.Append(b);
}

struct CControlCase {
  std::vector<int> bytes;
  bool request, accept, end;
};

class ControlFrameTest : public ::testing::TestWithParam<CControlCase> {};

TEST_P(ControlFrameTest, RecognisesOnlyItsFrameAtTheFront) {
  CByteBuffer buffer;
  for (int b : GetParam().bytes) buffer.Append(b);
  EXPECT_EQ(buffer.IsRequestFrame(), GetParam().request);
  EXPECT_EQ(buffer.IsAcceptFrame(), GetParam().accept);
  EXPECT_EQ(buffer.IsEndFrame(), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ControlFrameTest,
    ::testing::Values(CControlCase{{0x02, 0x0E, 0x03}, true, false, false},
                      CControlCase{{0x02, 0x0F, 0x03}, false, true, false},
                      CControlCase{{0x02, 0x12, 0x03}, false, false, true},
                      CControlCase{
                          {0x02, 0x0F, 0x03, 0x41, 0x02}, false, true, false},  // more after
                      CControlCase{{0x02, 0x0F}, false, false, false},          // too short
                      CControlCase{{}, false, false, false},
                      CControlCase{{0x00, 0x02, 0x0F, 0x03}, false, false, false},  // not at front
                      CControlCase{{0x02, 0x0F, 0x04}, false, false, false},
                      CControlCase{{0x03, 0x12, 0x03}, false, false, false},
                      CControlCase{{0x02, 0x01, 0x03}, false, false, false}));

TEST(BlockFrameTest, StartsBlockFrameNeedsStxAndMark) {
  CByteBuffer buffer;
  EXPECT_FALSE(buffer.StartsBlockFrame());
  buffer.Append(0x02);
  EXPECT_FALSE(buffer.StartsBlockFrame());
  buffer.Append(0x01);
  EXPECT_TRUE(buffer.StartsBlockFrame());
  // With the STX gone, 0x01 stands at the front, and the mark alone starts nothing.
  buffer.RemoveFront(1);
  EXPECT_FALSE(buffer.StartsBlockFrame());
  CByteBuffer other;
  Fill(other, {0x02, 0x0E});
  EXPECT_FALSE(other.StartsBlockFrame());
}

TEST(BlockFrameTest, HoldsBlockFrameNeedsAll142BytesAndEtx) {
  CByteBuffer buffer;
  Fill(buffer, {0x02, 0x01});
  // PadTo takes the final length, not the number of bytes to add: 2 bytes plus 139 of 0x20 make
  // 141, so the next Append lands at index 141.
  buffer.PadTo(141, 0x20);
  EXPECT_TRUE(buffer.StartsBlockFrame());
  EXPECT_FALSE(buffer.HoldsBlockFrame());  // 141 bytes
  buffer.Append(0x20);
  EXPECT_FALSE(buffer.HoldsBlockFrame());  // 142 bytes, byte 141 not ETX
  // Index 141 is the last of the 142 bytes, so the 0x03 takes its place and the length stays 142.
  buffer.RemoveAt(141);
  buffer.Append(0x03);
  EXPECT_TRUE(buffer.HoldsBlockFrame());
  buffer.Append(0x02);  // what follows does not matter
  EXPECT_TRUE(buffer.HoldsBlockFrame());
  buffer.RemoveFront(1);  // the front no longer starts a frame
  EXPECT_FALSE(buffer.HoldsBlockFrame());
}

TEST(BlockFrameTest, EtxAt141WithoutMarkIsNoBlockFrame) {
  CByteBuffer buffer;
  // The length and the closing 0x03 are right here; the second byte alone, 0x02 for 0x01, decides
  // the answer.
  Fill(buffer, {0x02, 0x02});
  buffer.PadTo(141, 0x20);
  buffer.Append(0x03);
  EXPECT_FALSE(buffer.HoldsBlockFrame());
}

}  // namespace
}  // namespace pelmora
