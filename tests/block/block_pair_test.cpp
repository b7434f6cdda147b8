// Our sender against our receiver, two fake hosts wired back to back.
#include <gtest/gtest.h>

#include <string>

#include "tests/block/block_test_support.h"

namespace pelmora::testing {
namespace {

using std::chrono::seconds;

class BlockPairFixture : public ::testing::Test {
 protected:
  BlockPairFixture() {
    sender.SetOwner(&senderHost);
    receiver.SetOwner(&receiverHost);
    // What one side sends arrives at the other as the control would hand it over.
    senderHost.SetPeer([this](const std::vector<std::uint8_t>& bytes) {
      receiverHost.Deliver(bytes);
      receiver.OnBytesArrived();
    });
    receiverHost.SetPeer([this](const std::vector<std::uint8_t>& bytes) {
      senderHost.Deliver(bytes);
      sender.OnBytesArrived();
    });
  }

  CTempDir dir;
  CFakeTransferHost senderHost, receiverHost;
  CBlockTransfer sender, receiver;
};

class BlockPairTest : public BlockPairFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BlockPairTest, FileArrivesByteExact) {
  const CBytes content = RandomBytes(static_cast<std::size_t>(GetParam()), 31);
  const std::string source = dir.File("source");
  const std::string target = dir.File("target");
  WriteFileBytes(source, content);
  std::string receivedName;
  CEngineRun receiving(receiver, [&] { return receiver.Receive(target, "", receivedName); });
  CEngineRun sending(sender, [&] { return sender.Send(source, "Pair.Dat"); });
  EXPECT_EQ(sending.Finish(seconds(60)), RESULT_OK);
  EXPECT_EQ(receiving.Finish(seconds(5)), RESULT_OK);
  EXPECT_EQ(receivedName, "pair.dat");
  EXPECT_EQ(ReadFileBytes(target), content);
  const int frames = GetParam() / 128 + (GetParam() % 128 != 0 || GetParam() == 0 ? 1 : 0);
  EXPECT_EQ(senderHost.progressCount, frames + 1);
  EXPECT_EQ(receiverHost.progressCount, frames);
}

// The receiver's readiness requests no longer overlap the header: it goes once. (When it went
// twice and the second was accepted again, the sender ran one frame ahead and a damaged frame
// was replaced by the next one.) A damaged frame is asked for again and the file arrives exact.
TEST_F(BlockPairFixture, HeaderGoesOnceAndADamagedFrameArrivesExact) {
  const CBytes content = RandomBytes(2000, 32);
  const std::string source = dir.File("source");
  const std::string target = dir.File("target");
  WriteFileBytes(source, content);
  int framesSeen = 0;
  int headers = 0;
  senderHost.SetPeer([&](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> onTheLine(bytes);
    if (onTheLine.size() == CBlockFrames::FRAME_SIZE) {
      if (CBlockFrames::Field(onTheLine, 2, 5) == 1) ++headers;
      if (++framesSeen == 6) onTheLine[60] ^= 0x10;  // one bit flipped in a payload
    }
    receiverHost.Deliver(onTheLine);
    receiver.OnBytesArrived();
  });
  std::string receivedName;
  CEngineRun receiving(receiver, [&] { return receiver.Receive(target, "", receivedName); });
  CEngineRun sending(sender, [&] { return sender.Send(source, "d"); });
  EXPECT_EQ(sending.Finish(seconds(60)), RESULT_OK);
  EXPECT_EQ(receiving.Finish(seconds(5)), RESULT_OK);
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(ReadFileBytes(target), content);
}

// One fault on the line between our two engines, struck once at the given frame (0 = the
// header). Each run ends with the exact file on both sides, or with an error on both sides,
// never with success beside a wrong file.
enum class CLineFault {
  ACCEPT_TO_REQUEST,
  REQUEST_TO_ACCEPT,
  NUMBER_BIT,
  STRAY_BYTE,
  TRUNCATED,
  LOST_FRAME,
  LOST_ACCEPT
};

struct CPairFaultCase {
  const char* label;
  CLineFault fault;
  int frame;
  bool completes;  // false: both sides end with an error
};

class BlockPairFaultTest : public BlockPairFixture,
                           public ::testing::WithParamInterface<CPairFaultCase> {};

TEST_P(BlockPairFaultTest, ExactFileOrAnErrorOnBothSides) {
  const CPairFaultCase c = GetParam();
  const CBytes content = RandomBytes(900, 33);  // header and 8 data frames
  const std::string source = dir.File("source");
  const std::string target = dir.File("target");
  WriteFileBytes(source, content);
  int frames = 0;
  int accepts = 0;
  int requests = 0;
  bool struck = false;
  senderHost.SetPeer([&](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> line(bytes);
    if (line.size() == CBlockFrames::FRAME_SIZE && frames++ == c.frame && !struck) {
      struck = true;
      switch (c.fault) {
        case CLineFault::NUMBER_BIT:
          line[2] ^= 0x04;
          break;
        case CLineFault::STRAY_BYTE:
          line.insert(line.begin(), 0x41);
          break;
        case CLineFault::TRUNCATED:
          line.erase(line.begin() + 70);
          break;
        case CLineFault::LOST_FRAME:
          line.clear();
          break;
        case CLineFault::REQUEST_TO_ACCEPT:
          line[60] ^= 0x01;
          break;  // damaged: a request
        default:
          struck = false;
          break;
      }
    }
    if (line.empty()) return;
    receiverHost.Deliver(line);
    receiver.OnBytesArrived();
  });
  receiverHost.SetPeer([&](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> line(bytes);  // control frames go one byte at a time
    if (line.size() == 1 && line[0] == CBlockFrames::ACCEPT && accepts++ == c.frame) {
      if (c.fault == CLineFault::ACCEPT_TO_REQUEST) line[0] = CBlockFrames::REQUEST;
      if (c.fault == CLineFault::LOST_ACCEPT) line = {0x02};  // STX 0x02 ETX: no answer
    }
    if (line.size() == 1 && line[0] == CBlockFrames::REQUEST && struck &&
        c.fault == CLineFault::REQUEST_TO_ACCEPT && requests++ == 0) {
      line[0] = CBlockFrames::ACCEPT;
    }
    senderHost.Deliver(line);
    sender.OnBytesArrived();
  });
  std::string receivedName;
  CEngineRun receiving(receiver, [&] { return receiver.Receive(target, "", receivedName); });
  CEngineRun sending(sender, [&] { return sender.Send(source, "d"); });
  const int sent = sending.Finish(seconds(60));
  const int received = receiving.Finish(seconds(10));
  if (c.completes) {
    EXPECT_EQ(sent, RESULT_OK);
    EXPECT_EQ(received, RESULT_OK);
    EXPECT_EQ(ReadFileBytes(target), content);
  } else {
    EXPECT_NE(sent, RESULT_OK);
    EXPECT_NE(received, RESULT_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockPairFaultTest,
    ::testing::Values(
        CPairFaultCase{"header_accept_to_request", CLineFault::ACCEPT_TO_REQUEST, 0, true},
        CPairFaultCase{"accept_to_request", CLineFault::ACCEPT_TO_REQUEST, 3, true},
        CPairFaultCase{"last_accept_to_request", CLineFault::ACCEPT_TO_REQUEST, 8, true},
        CPairFaultCase{"header_accept_lost", CLineFault::LOST_ACCEPT, 0, true},
        CPairFaultCase{"last_accept_lost", CLineFault::LOST_ACCEPT, 8, true},
        CPairFaultCase{"number_bit", CLineFault::NUMBER_BIT, 4, true},
        CPairFaultCase{"stray_byte", CLineFault::STRAY_BYTE, 4, true},
        CPairFaultCase{"truncated", CLineFault::TRUNCATED, 4, true},
        CPairFaultCase{"lost_frame", CLineFault::LOST_FRAME, 4, true},
        CPairFaultCase{"request_to_accept", CLineFault::REQUEST_TO_ACCEPT, 4, false},
        CPairFaultCase{"last_request_to_accept", CLineFault::REQUEST_TO_ACCEPT, 8, false}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Sizes, BlockPairTest,
                         ::testing::Values(0, 1, 127, 128, 129, 256, 257, 5000));

}  // namespace
}  // namespace pelmora::testing
