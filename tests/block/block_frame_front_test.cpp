// The block frames at the front of the received bytes: the three control frames, and the start
// and the whole of a header or data frame.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "block/block_frame.h"

namespace pelmora {
namespace {

// Puts the bytes behind what the buffer already holds, so a test can go on building a frame after
// it.
void Fill(CByteBuffer& buffer, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) buffer.Append(b);
}

struct CControlCase {
  std::vector<std::uint8_t> bytes;
  // The answers expected from the three recognisers; at most one is true in a case, since a
  // control frame has a single code.
  bool request, accept, end;
};

class ControlFrameTest : public ::testing::TestWithParam<CControlCase> {};

TEST_P(ControlFrameTest, RecognisesOnlyItsFrameAtTheFront) {
  CByteBuffer buffer;
  for (const std::uint8_t b : GetParam().bytes) buffer.Append(b);
  // All three questions go to the same buffer, so a recogniser that took bytes off would spoil the
  // answers of those after it.
  EXPECT_EQ(IsRequestFrame(buffer), GetParam().request);
  EXPECT_EQ(IsAcceptFrame(buffer), GetParam().accept);
  EXPECT_EQ(IsEndFrame(buffer), GetParam().end);
}

// The refused cases are mostly near misses: one wrong byte at the start, in the code or at the
// end, a byte too few, or a good frame one place behind the front.
INSTANTIATE_TEST_SUITE_P(
    Frames, ControlFrameTest,
    ::testing::Values(
        CControlCase{{BLOCK_STX, BLOCK_REQUEST, BLOCK_ETX}, true, false, false},
        CControlCase{{BLOCK_STX, BLOCK_ACCEPT, BLOCK_ETX}, false, true, false},
        CControlCase{{BLOCK_STX, BLOCK_END, BLOCK_ETX}, false, false, true},
        CControlCase{{BLOCK_STX, BLOCK_ACCEPT, BLOCK_ETX, 'A', BLOCK_STX},  // more after
                     false,
                     true,
                     false},
        CControlCase{{BLOCK_STX, BLOCK_ACCEPT}, false, false, false},  // too short
        CControlCase{{}, false, false, false},
        CControlCase{{0x00, BLOCK_STX, BLOCK_ACCEPT, BLOCK_ETX}, false, false, false},  // not first
        CControlCase{{BLOCK_STX, BLOCK_ACCEPT, 0x04}, false, false, false},
        CControlCase{{BLOCK_ETX, BLOCK_END, BLOCK_ETX}, false, false, false},
        CControlCase{{BLOCK_STX, BLOCK_MARK, BLOCK_ETX}, false, false, false}));

TEST(BlockFrameFront, StartsBlockFrameNeedsStxAndMark) {
  CByteBuffer buffer;
  EXPECT_FALSE(StartsBlockFrame(buffer));
  buffer.Append(BLOCK_STX);
  EXPECT_FALSE(StartsBlockFrame(buffer));
  buffer.Append(BLOCK_MARK);
  EXPECT_TRUE(StartsBlockFrame(buffer));
  // Leaves the mark alone at the front: the mark does not count without the STX before it.
  buffer.RemoveFront(1);
  EXPECT_FALSE(StartsBlockFrame(buffer));
  CByteBuffer other;
  // Two bytes are enough here and the STX is right, so the second byte alone decides.
  Fill(other, {BLOCK_STX, BLOCK_REQUEST});
  EXPECT_FALSE(StartsBlockFrame(other));
}

TEST(BlockFrameFront, HoldsBlockFrameNeedsAll142BytesAndEtx) {
  CByteBuffer buffer;
  Fill(buffer, {BLOCK_STX, BLOCK_MARK});
  // PadTo counts the two bytes already there: 139 pad bytes bring the length to 141.
  buffer.PadTo(BLOCK_FRAME_SIZE - 1, BLOCK_PAD);
  EXPECT_TRUE(StartsBlockFrame(buffer));
  EXPECT_FALSE(HoldsBlockFrame(buffer));  // 141 bytes
  buffer.Append(BLOCK_PAD);
  EXPECT_FALSE(HoldsBlockFrame(buffer));  // 142 bytes, byte 141 not ETX
  // Offset 141 is the last byte, so removing it leaves 141 bytes and the ETX appended next lands
  // exactly on that offset.
  buffer.RemoveAt(BLOCK_ETX_OFFSET);
  buffer.Append(BLOCK_ETX);
  EXPECT_TRUE(HoldsBlockFrame(buffer));
  buffer.Append(BLOCK_STX);  // what follows does not matter
  EXPECT_TRUE(HoldsBlockFrame(buffer));
  // 142 bytes are still left, so the length is not what fails: the mark now stands at offset 0 and
  // the extra STX at offset 141.
  buffer.RemoveFront(1);  // the front no longer starts a frame
  EXPECT_FALSE(HoldsBlockFrame(buffer));
}

// Length and ETX are both right here, so only the check of the second byte can refuse the frame.
TEST(BlockFrameFront, EtxAt141WithoutMarkIsNoBlockFrame) {
  CByteBuffer buffer;
  Fill(buffer, {BLOCK_STX, BLOCK_STX});
  buffer.PadTo(BLOCK_FRAME_SIZE - 1, BLOCK_PAD);
  buffer.Append(BLOCK_ETX);
  EXPECT_FALSE(HoldsBlockFrame(buffer));
}

}  // namespace
}  // namespace pelmora
