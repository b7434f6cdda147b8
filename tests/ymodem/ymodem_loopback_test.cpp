// Our sender wired to our receiver through two fake hosts: each host hands what its engine
// sends straight to the other engine, as the control would on arrival.
#include <filesystem>

#include "platform/file.h"
#include "tests/ymodem/ymodem_engine_fixture.h"

namespace pelmora::testing {
namespace {

class YModemLoopback : public YModemEngineTest {
 protected:
  void SetUp() override {
    YModemEngineTest::SetUp();
    receiverHost.activeTransfer = TRANSFER_YMODEM;
    receiver.SetOwner(&receiverHost);
    host.SetPeer([this](const Bytes& bytes) {
      receiverHost.Deliver(bytes);
      receiver.OnBytesArrived();
    });
    receiverHost.SetPeer([this](const Bytes& bytes) {
      host.Deliver(bytes);
      engine.OnBytesArrived();
    });
  }
  void TearDown() override {
    if (receiverThread.joinable()) {
      receiver.abortRequested = true;
      receiverThread.join();
    }
    YModemEngineTest::TearDown();
  }
  void StartReceiver() {
    receiverThread = std::thread([this] {
      receiverResult = receiver.ReceiveBatch(InDirectory());
      receiverFinished = true;
    });
  }
  int FinishReceiver(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!receiverFinished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!receiverFinished) {
      ADD_FAILURE() << "the receive did not end; aborting it";
      receiver.abortRequested = true;
    }
    receiverThread.join();
    return receiverResult;
  }

  CFakeTransferHost receiverHost;
  CYModemTransfer receiver;
  std::thread receiverThread;
  std::atomic<bool> receiverFinished{false};
  std::atomic<int> receiverResult{-1};
};

TEST_F(YModemLoopback, BatchOfAwkwardSizesArrivesExact) {
  const std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, 200000};
  std::vector<Bytes> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(Random(sizes[i], static_cast<unsigned>(100 + i)));
    engine.AddFile(WriteFile("F" + std::to_string(i) + ".BIN", contents.back()));
  }
  StartReceiver();
  StartSend("");
  EXPECT_EQ(Finish(60s), RESULT_OK);
  EXPECT_EQ(FinishReceiver(5s), RESULT_OK);
  ASSERT_EQ(receiver.GetFileCount(), static_cast<int>(sizes.size()));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "F" + std::to_string(i) + ".BIN";
    EXPECT_EQ(receiver.GetFile(static_cast<int>(i)), platform::JoinPath(InDirectory(), name));
    EXPECT_EQ(ReadFile(directory / "in" / name), contents[i]) << name;
  }
}

// Two files with the same last name in one batch: both are received, the later replaces the
// earlier, the list shows every arrival, and both sides end with success.
TEST_F(YModemLoopback, SameNameTwiceInABatchIsReceivedTwice) {
  std::filesystem::create_directories(directory / "out" / "d2");
  engine.AddFile(WriteFile("A.BIN", Random(10, 1)));
  engine.AddFile(WriteFile("B.BIN", Random(10, 2)));
  Bytes later = Random(3000, 3);
  engine.AddFile(WriteFile("d2/A.BIN", later));
  StartReceiver();
  StartSend("");
  EXPECT_EQ(Finish(30s), RESULT_OK);
  EXPECT_EQ(FinishReceiver(5s), RESULT_OK);
  ASSERT_EQ(receiver.GetFileCount(), 3);
  EXPECT_EQ(receiver.GetFile(2), platform::JoinPath(InDirectory(), "A.BIN"));
  EXPECT_EQ(ReadFile(directory / "in" / "A.BIN"), later);
}

// Each local failure cancels at once, so that the other side ends with 41 instead of waiting.
TEST_F(YModemLoopback, LocalFailureEndsThePeerWith41) {
  std::filesystem::remove_all(directory / "in");  // the receive cannot create its file
  engine.AddFile(WriteFile("A.BIN", Random(10, 4)));
  StartReceiver();
  StartSend("");
  EXPECT_EQ(FinishReceiver(10s), RESULT_FILE_OPEN_FAILED);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Finish(2s), RESULT_PEER_ENDED);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
}  // namespace pelmora::testing
