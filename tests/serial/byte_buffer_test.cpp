/*
 * Checks a growable byte buffer: appending, padding, searching, removing from the front or the
 * middle, and ignoring or clamping arguments out of range. Content is read back through GetAt and
 * compared with expected bytes, in one test with a vector put through the same operations. Storage
 * starts at 2000 bytes and doubles when content no longer fits, so several tests work just around
 * 2000 and 4000. Clearing and removing from the front leave the capacity as it was.
 */
#include "serial/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace pelmora {
namespace {

// Reads by index up to the length, so a comparison checks length and order wherever the content
// lies in storage.
std::vector<std::uint8_t> Contents(const CByteBuffer& buffer) {
  std::vector<std::uint8_t> bytes;
  for (std::int32_t i = 0; i < buffer.GetLength(); ++i) bytes.push_back(buffer.GetAt(i));
  return bytes;
}

void Fill(CByteBuffer& buffer, const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes) buffer.Append(b);
}

TEST(ByteBuffer, NewBufferIsEmptyWithInitialCapacity) {
  CByteBuffer buffer;
  EXPECT_EQ(buffer.GetLength(), 0);
  EXPECT_EQ(buffer.GetCapacity(), 2000);
}

TEST(ByteBuffer, AppendKeepsLowEightBits) {
  CByteBuffer buffer;
  // 0x1A5 loses its high bits and becomes 0xA5; -1 becomes 0xFF.
  buffer.Append(0x1A5);
  buffer.Append(-1);
  EXPECT_EQ(Contents(buffer), (std::vector<std::uint8_t>{0xA5, 0xFF}));
}

TEST(ByteBuffer, GrowsByDoublingKeepingContent) {
  CByteBuffer buffer;
  for (int i = 0; i < 2000; ++i) buffer.Append(i * 7);
  EXPECT_EQ(buffer.GetCapacity(), 2000);
  buffer.Append(0x55);  // the 2001st byte
  EXPECT_EQ(buffer.GetCapacity(), 4000);
  // The buffer holds 2001 bytes here; these 1999 more fill it to exactly 4000 without another
  // growth.
  for (int i = 2001; i < 4000; ++i) buffer.Append(i);
  EXPECT_EQ(buffer.GetCapacity(), 4000);
  buffer.Append(0x66);  // the 4001st byte
  EXPECT_EQ(buffer.GetCapacity(), 8000);
  ASSERT_EQ(buffer.GetLength(), 4001);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(buffer.GetAt(i), static_cast<std::uint8_t>(i * 7));
  EXPECT_EQ(buffer.GetAt(2000), 0x55);
  EXPECT_EQ(buffer.GetAt(4000), 0x66);
}

TEST(ByteBuffer, ClearKeepsCapacity) {
  CByteBuffer buffer;
  // More than 2000 bytes, so that a kept capacity of 4000 differs from the initial one.
  for (int i = 0; i < 2005; ++i) buffer.Append(1);
  buffer.Clear();
  EXPECT_EQ(buffer.GetLength(), 0);
  EXPECT_EQ(buffer.GetCapacity(), 4000);
  // The storage held a 1 here before; after Clear the old byte must not show.
  EXPECT_EQ(buffer.GetAt(0), 0);
}

// Removals from the front only move an offset; the appends that follow reuse the freed room
// (the content is moved down once the removed part outweighs it) without growing.
TEST(ByteBuffer, FrontRemovalsAndAppendsKeepOrderWithinStorage) {
  CByteBuffer buffer;
  std::vector<std::uint8_t> model;
  std::uint32_t next = 0;
  // In all 18500 bytes are appended, but 1833 remain at the end and the content never exceeds
  // 2000, so an unchanged capacity proves that freed room is reused.
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < 37; ++i) {
      buffer.Append(static_cast<std::int32_t>(next));
      model.push_back(static_cast<std::uint8_t>(next++));
    }
    const int removed = round % 3 == 0 ? 40 : 30;
    buffer.RemoveFront(removed);
    // Round 0 removes 40 from only 37 bytes. The buffer stops at empty, and the model needs the
    // same limit because erasing past its end is undefined.
    model.erase(model.begin(), model.begin() + std::min<std::size_t>(removed, model.size()));
    ASSERT_EQ(Contents(buffer), model) << round;
  }
  EXPECT_EQ(buffer.GetCapacity(), 2000);
  buffer.RemoveAt(1);
  model.erase(model.begin() + 1);
  buffer.RemoveAt(0);
  model.erase(model.begin());
  EXPECT_EQ(Contents(buffer), model);
  // Data must point at the first remaining byte, with the rest contiguous after it, despite the
  // earlier front removals.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.GetLength()), model);
}

TEST(ByteBuffer, AppendBytesAndFind) {
  CByteBuffer buffer;
  const std::uint8_t bytes[] = {5, 2, 7, 2, 9};
  buffer.AppendBytes(bytes, 5);
  buffer.AppendBytes(bytes, 0);
  EXPECT_EQ(Contents(buffer), (std::vector<std::uint8_t>{5, 2, 7, 2, 9}));
  EXPECT_EQ(buffer.Find(2, 0), 1);
  // The search starts at index 2, so it passes over the match at 1 and finds the one at 3.
  EXPECT_EQ(buffer.Find(2, 2), 3);
  EXPECT_EQ(buffer.Find(2, 4), -1);
  // A negative start searches from the beginning.
  EXPECT_EQ(buffer.Find(5, -3), 0);
  // Leaves 7, 2, 9; indexes now count from the new front, so the 2 is at 1.
  buffer.RemoveFront(2);
  EXPECT_EQ(buffer.Find(2, 0), 1);
  EXPECT_EQ(buffer.Find(8, 0), -1);
  std::vector<std::uint8_t> large(5000, 0xAB);
  // The 5003 bytes needed exceed even a doubled 4000, so this single append must grow further than
  // one doubling.
  buffer.AppendBytes(large.data(), 5000);
  EXPECT_EQ(buffer.GetLength(), 5003);
  EXPECT_EQ(buffer.GetAt(5002), 0xAB);
  EXPECT_EQ(buffer.GetAt(0), 7);
}

TEST(ByteBuffer, GetAtOutsideContentYieldsZero) {
  CByteBuffer buffer;
  EXPECT_EQ(buffer.GetAt(0), 0);
  Fill(buffer, {9, 8, 7});
  EXPECT_EQ(buffer.GetAt(3), 0);
  EXPECT_EQ(buffer.GetAt(-1), 0);
  // Index 1999 lies within the capacity but past the content: the length is the limit.
  EXPECT_EQ(buffer.GetAt(1999), 0);
  EXPECT_EQ(buffer.GetAt(2), 7);
}

// The target is a total length, not a number of bytes to add: from 3 to 7 appends four. A target
// at or below the current length, or a negative one, changes nothing.
struct CPadCase {
  std::int32_t initial;
  std::int32_t target;
  std::int32_t expectedLength;
};

class ByteBufferPad : public ::testing::TestWithParam<CPadCase> {};

TEST_P(ByteBufferPad, AppendsFillUpToTarget) {
  const CPadCase c = GetParam();
  CByteBuffer buffer;
  for (std::int32_t i = 0; i < c.initial; ++i) buffer.Append('x');
  buffer.PadTo(c.target, 0x20);
  ASSERT_EQ(buffer.GetLength(), c.expectedLength);
  for (std::int32_t i = 0; i < c.initial; ++i) EXPECT_EQ(buffer.GetAt(i), 'x');
  for (std::int32_t i = c.initial; i < c.expectedLength; ++i) EXPECT_EQ(buffer.GetAt(i), 0x20);
}

// The last two cases cross the 2000-byte edge, one from empty and one with content that must
// survive the growth.
INSTANTIATE_TEST_SUITE_P(Cases, ByteBufferPad,
                         ::testing::Values(CPadCase{3, 7, 7}, CPadCase{3, 3, 3}, CPadCase{3, 1, 3},
                                           CPadCase{0, -5, 0}, CPadCase{0, 2005, 2005},
                                           CPadCase{1999, 2020, 2020}));

TEST(ByteBuffer, PadToGrowsTheStorage) {
  CByteBuffer buffer;
  buffer.PadTo(2011, 0);
  EXPECT_EQ(buffer.GetCapacity(), 4000);
  EXPECT_EQ(buffer.GetLength(), 2011);
}

TEST(ByteBuffer, RemoveAtClosesGapAndIgnoresOutOfRange) {
  CByteBuffer buffer;
  Fill(buffer, {1, 2, 3, 4});
  // Index 4 is just past the last byte.
  buffer.RemoveAt(4);
  buffer.RemoveAt(-1);
  buffer.RemoveAt(100);
  EXPECT_EQ(Contents(buffer), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  buffer.RemoveAt(1);
  EXPECT_EQ(Contents(buffer), (std::vector<std::uint8_t>{1, 3, 4}));
  buffer.RemoveAt(2);
  EXPECT_EQ(Contents(buffer), (std::vector<std::uint8_t>{1, 3}));
  buffer.RemoveAt(0);
  // The 3 has moved down to index 0, so the same call removes it too.
  buffer.RemoveAt(0);
  EXPECT_EQ(buffer.GetLength(), 0);
  buffer.RemoveAt(0);
  EXPECT_EQ(buffer.GetLength(), 0);
}

TEST(ByteBuffer, RemoveFrontMovesRestToFront) {
  CByteBuffer buffer;
  // Each value equals its index and fits in a byte, so after removing three, index i must hold i +
  // 3.
  for (int i = 0; i < 142; ++i) buffer.Append(i);
  buffer.RemoveFront(3);
  ASSERT_EQ(buffer.GetLength(), 139);
  for (int i = 0; i < 139; ++i) ASSERT_EQ(buffer.GetAt(i), i + 3);
  buffer.RemoveFront(0);
  buffer.RemoveFront(-4);
  EXPECT_EQ(buffer.GetLength(), 139);
  EXPECT_EQ(buffer.GetCapacity(), 2000);
}

TEST(ByteBuffer, RemoveFrontOfAllOrMoreEmpties) {
  // Exactly the length, one more, and far more.
  for (int count : {5, 6, 1000}) {
    CByteBuffer buffer;
    Fill(buffer, {1, 2, 3, 4, 5});
    buffer.RemoveFront(count);
    EXPECT_EQ(buffer.GetLength(), 0) << count;
  }
}

}  // namespace
}  // namespace pelmora
