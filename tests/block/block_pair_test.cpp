// Our sender against our receiver, two fake hosts wired back to back.
#include <gtest/gtest.h>

#include <string>

#include "tests/block/block_test_support.h"

namespace pelmora::testing {
namespace {

using std::chrono::seconds;

class BlockPairTest : public ::testing::TestWithParam<int> {
 protected:
  BlockPairTest() {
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

// The receiver's readiness requests overlap the header, so the sender sends the header twice.
// Were the second header accepted again, the sender would take that accept for its first data
// frame's and run one frame ahead; a damaged frame would then be asked for again, the sender
// would send the next one instead, and the file would end complete in size but wrong.
TEST_F(BlockPairTest, DamagedFrameAfterARepeatedHeaderStillArrivesExact) {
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
  EXPECT_GE(headers, 2);  // the situation this test is about
  EXPECT_EQ(ReadFileBytes(target), content);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockPairTest,
                         ::testing::Values(0, 1, 127, 128, 129, 256, 257, 5000));

}  // namespace
}  // namespace pelmora::testing
