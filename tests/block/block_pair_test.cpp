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

INSTANTIATE_TEST_SUITE_P(Sizes, BlockPairTest,
                         ::testing::Values(0, 1, 127, 128, 129, 256, 257, 5000));

}  // namespace
}  // namespace pelmora::testing
