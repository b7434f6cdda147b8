// YModem batches across the paced virtual null-modem at 115200 bit/s: our control against our
// control, against lrzsz's rb (our send) and sb (our receive, 128- and 1024-byte blocks), and
// ours against ours on a noisy line.
#include "tests/ymodem/ymodem_line_support.h"

namespace pelmora::testing {
namespace {

class YModemLine : public ::testing::Test {
 protected:
  void StartModem(double bitErrorRate = 0, std::uint64_t seed = 1) {
    CNullModemOptions options;
    options.baudRate = 115200;
    options.bitErrorRate = bitErrorRate;
    options.seed = seed;
    ASSERT_TRUE(modem.Start(options));
  }

  // Runs on the test thread: one file by its path, several through the list.
  static void BeginSend(CLineEnd& end, const std::vector<std::string>& paths) {
    if (paths.size() == 1) {
      ASSERT_EQ(end.control.BeginSendFile(paths[0], TRANSFER_YMODEM), RESULT_OK);
      return;
    }
    end.control.ClearYModemFiles();
    for (const std::string& path : paths) ASSERT_EQ(end.control.AddYModemFile(path), 0);
    ASSERT_EQ(end.control.BeginSendFile("", TRANSFER_YMODEM), RESULT_OK);
  }

  // Runs on the test thread: pumps until done(). When one of our ends fails, or on the
  // watchdog's limit (which fails the test), breaks our ends that still run and lets them end.
  static void WaitOrBreak(const std::function<bool()>& done, std::chrono::seconds limit,
                          std::vector<CLineEnd*> ends) {
    auto failed = [&] {
      for (CLineEnd* end : ends) {
        if (end->outcome.Done() && end->outcome.result != RESULT_OK) return true;
      }
      return false;
    };
    auto allDone = [&] {
      for (CLineEnd* end : ends) {
        if (!end->outcome.Done()) return false;
      }
      return true;
    };
    if (PumpUntil([&] { return done() || failed(); }, limit) && done()) return;
    if (!failed()) {
      ADD_FAILURE() << "the transfer did not end within " << limit.count() << " s; breaking it";
    }
    for (CLineEnd* end : ends) {
      if (!end->outcome.Done()) end->control.BreakTransmission();
    }
    PumpUntil(allDone, 10s);
  }

  // Every file our receiver lists is named as sent and identical to it.
  static void ExpectListedFilesExact(CLineEnd& receiver, const CScratch& scratch,
                                     const CBatch& batch, bool all) {
    const int count = receiver.control.GetCountYModemFiles();
    if (all) {
      EXPECT_EQ(count, static_cast<int>(batch.names.size()));
    }
    for (int i = 0; i < count && i < static_cast<int>(batch.names.size()); ++i) {
      std::filesystem::path expected = scratch.In() / batch.names[static_cast<std::size_t>(i)];
      EXPECT_EQ(receiver.control.GetYModemFile(i), expected.string());
      EXPECT_TRUE(ReadBytes(expected) == batch.contents[static_cast<std::size_t>(i)])
          << batch.names[static_cast<std::size_t>(i)] << " differs";
    }
  }

  static void ExpectFilesExact(const std::filesystem::path& directory, const CBatch& batch) {
    for (std::size_t i = 0; i < batch.names.size(); ++i) {
      std::filesystem::path path = directory / batch.names[i];
      ASSERT_TRUE(std::filesystem::exists(path)) << batch.names[i];
      EXPECT_TRUE(ReadBytes(path) == batch.contents[i]) << batch.names[i] << " differs";
    }
  }

  void OursToOurs(const CBatch& batch, const CScratch& scratch, std::chrono::seconds limit,
                  int& sendResult, int& receiveResult) {
    CLineEnd receiver(modem.DeviceB());
    CLineEnd sender(modem.DeviceA());
    ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    BeginSend(sender, batch.paths);
    WaitOrBreak([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, limit,
                {&sender, &receiver});
    sendResult = sender.outcome.result;
    receiveResult = receiver.outcome.result;
    ExpectListedFilesExact(receiver, scratch, batch, receiveResult == RESULT_OK);
    EXPECT_EQ(sender.outcome.events, 1);
    EXPECT_EQ(receiver.outcome.events, 1);
  }

  // Our send from end A to rb on end B.
  void OursToRb(const std::vector<std::size_t>& sizes) {
    if (!HaveProgram("rb")) GTEST_SKIP() << "lrzsz is not installed";
    StartModem();
    CScratch scratch("rb");
    CBatch batch(scratch.Out(), sizes, 40);
    CChildProcess rb(scratch.In().string(), modem.DeviceB(), {"rb", "-u"},
                     (scratch.root / "rb.log").string());
    ASSERT_TRUE(rb.Started());
    CLineEnd sender(modem.DeviceA());
    BeginSend(sender, batch.paths);
    WaitOrBreak([&] { return sender.outcome.Done() && rb.Exited(); }, 240s, {&sender});
    EXPECT_EQ(sender.outcome.result, RESULT_OK);
    EXPECT_EQ(rb.exitStatus, 0);
    ExpectFilesExact(scratch.In(), batch);
  }

  // sb on end B to our receive on end A.
  void SbToOurs(const std::vector<std::size_t>& sizes, bool longBlocks) {
    if (!HaveProgram("sb")) GTEST_SKIP() << "lrzsz is not installed";
    StartModem();
    CScratch scratch("sb");
    CBatch batch(scratch.Out(), sizes, 70);
    CLineEnd receiver(modem.DeviceA());
    ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    std::vector<std::string> arguments = {"sb"};
    if (longBlocks) arguments.push_back("-k");
    arguments.insert(arguments.end(), batch.names.begin(), batch.names.end());
    CChildProcess sb(scratch.Out().string(), modem.DeviceB(), arguments,
                     (scratch.root / "sb.log").string());
    ASSERT_TRUE(sb.Started());
    WaitOrBreak([&] { return receiver.outcome.Done() && sb.Exited(); }, 300s, {&receiver});
    EXPECT_EQ(receiver.outcome.result, RESULT_OK);
    EXPECT_EQ(sb.exitStatus, 0);
    ExpectListedFilesExact(receiver, scratch, batch, true);
  }

  CNullModem modem;
};

TEST_F(YModemLine, OursToOursBatch) {
  StartModem();
  CScratch scratch("ours");
  CBatch batch(scratch.Out(), StandardSizes(), 10);
  int sendResult = -1;
  int receiveResult = -1;
  OursToOurs(batch, scratch, 180s, sendResult, receiveResult);
  EXPECT_EQ(sendResult, RESULT_OK);
  EXPECT_EQ(receiveResult, RESULT_OK);
}

// With flipped bits a file arrives exact or the transfer ends with a result code; a file that
// the receiver lists is never different from the one sent.
TEST_F(YModemLine, OursToOursOnANoisyLine) {
  StartModem(1e-5, 7);
  CScratch scratch("noisy");
  CBatch batch(scratch.Out(), StandardSizes(), 20);
  int sendResult = -1;
  int receiveResult = -1;
  OursToOurs(batch, scratch, 180s, sendResult, receiveResult);
  EXPECT_GE(sendResult, 0);
  EXPECT_GE(receiveResult, 0);
  if (sendResult == RESULT_OK || receiveResult == RESULT_OK) {
    EXPECT_EQ(sendResult, RESULT_OK);
    EXPECT_EQ(receiveResult, RESULT_OK);
  }
}

TEST_F(YModemLine, OursToRbOneFile) { OursToRb({1025}); }
TEST_F(YModemLine, OursToRbBatch) { OursToRb(StandardSizes()); }
TEST_F(YModemLine, SbShortBlocksToOursOneFile) { SbToOurs({1025}, false); }
TEST_F(YModemLine, SbShortBlocksToOursBatch) { SbToOurs(StandardSizes(), false); }
TEST_F(YModemLine, SbLongBlocksToOursBatch) { SbToOurs(StandardSizes(), true); }

}  // namespace
}  // namespace pelmora::testing
