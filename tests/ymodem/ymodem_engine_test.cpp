// CYModemEngine as the control runs it: the request in, the cancellation token (set before the
// run or during a wait), the report and the file starts out, in real time. Two engines on two
// fake hosts, each host's peer delivering to the other as the control's arrival routing does.
#include "ymodem/ymodem_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/file.h"
#include "testing/fake_transfer_host.h"
#include "testing/scratch_dir.h"
#include "tests/ymodem/peer_blocks.h"
#include "tests/ymodem/ymodem_side.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

class YModemEngineAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    std::filesystem::create_directories(scratch.File("in"));
  }
  std::string WriteFile(const std::string& name, const Bytes& content) {
    const std::string path = scratch.File(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return path;
  }
  Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The two sides wired to each other.
  void Wire() {
    sender.host.SetPeer([this](const Bytes& bytes) { receiver.host.Deliver(bytes); });
    receiver.host.SetPeer([this](const Bytes& bytes) { sender.host.Deliver(bytes); });
  }

  CScratchDir scratch{"ymodem-engine"};
  CSide sender;
  CSide receiver;
};

static const Bytes CAN_PAIR = {YMODEM_CAN, YMODEM_CAN};

// A token set before the run stops it as a break during the run does: the receive's two CANs
// and 50; the send, which has sent nothing yet, ends with 50 and sends nothing.
TEST_F(YModemEngineAdapter, TokenSetBeforeTheRunEndsIt) {
  receiver.request.path = scratch.File("in");
  receiver.token->Cancel();
  receiver.StartReceive();
  EXPECT_EQ(receiver.Finish(5s), RESULT_ABORTED);
  EXPECT_EQ(receiver.host.Sent(), CAN_PAIR);
  EXPECT_TRUE(receiver.report.receivedFiles.empty());

  sender.request.path = WriteFile("A.BIN", Bytes(10, 1));
  sender.token->Cancel();
  sender.StartSend();
  EXPECT_EQ(sender.Finish(5s), RESULT_ABORTED);
  EXPECT_TRUE(sender.host.Sent().empty());
}

// A cancel while the receive prompts for block 0, and while the send waits for an answer to
// block 0: both end with 50 after the two CANs.
TEST_F(YModemEngineAdapter, CancelDuringAWaitEndsTheRun) {
  receiver.request.path = scratch.File("in");
  receiver.StartReceive();
  ASSERT_TRUE(WaitUntil([this] { return !receiver.host.Sent().empty(); }, 5s));
  receiver.Cancel();
  EXPECT_EQ(receiver.Finish(5s), RESULT_ABORTED);
  const Bytes sent = receiver.host.Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), YMODEM_C);
  EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), CAN_PAIR);

  sender.request.path = WriteFile("A.BIN", Bytes(10, 1));
  sender.StartSend();
  // The run discards what came before it began: C until block 0 goes out.
  ASSERT_TRUE(WaitUntil(
      [this] {
        sender.host.Deliver(Bytes{YMODEM_C});
        std::this_thread::sleep_for(20ms);
        return sender.host.Sent().size() >= 133;
      },
      5s));
  sender.Cancel();
  EXPECT_EQ(sender.Finish(5s), RESULT_ABORTED);
  const Bytes out = sender.host.Sent();
  EXPECT_EQ(Bytes(out.end() - 2, out.end()), CAN_PAIR);
}

// A batch from request.batchFiles: each side notes each file's start, the receive reports the
// files in order, the contents arrive exact; the send's progress total starts at 0.
TEST_F(YModemEngineAdapter, BatchReportAndFileStarts) {
  const Bytes first(1500, 7);
  const Bytes second(3, 9);
  sender.request.batchFiles = {WriteFile("ONE.BIN", first), WriteFile("TWO.BIN", second)};
  receiver.request.path = scratch.File("in");
  Wire();
  receiver.StartReceive();
  sender.StartSend();
  EXPECT_EQ(sender.Finish(), RESULT_OK);
  EXPECT_EQ(receiver.Finish(), RESULT_OK);
  const std::string in = scratch.File("in");
  EXPECT_EQ(receiver.report.receivedFiles,
            (std::vector<std::string>{platform::JoinPath(in, "ONE.BIN"),
                                      platform::JoinPath(in, "TWO.BIN")}));
  EXPECT_EQ(ReadFile(platform::JoinPath(in, "ONE.BIN")), first);
  EXPECT_EQ(ReadFile(platform::JoinPath(in, "TWO.BIN")), second);
  const std::vector<CFileStart> sent = sender.host.FileStarts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "ONE.BIN");
  EXPECT_EQ(sent[0].size, 1500);
  EXPECT_EQ(sent[0].index, 1);
  EXPECT_EQ(sent[0].count, 2);
  EXPECT_EQ(sent[1].name, "TWO.BIN");
  EXPECT_EQ(sent[1].size, 3);
  EXPECT_EQ(sent[1].index, 2);
  EXPECT_EQ(sent[1].count, 2);
  const std::vector<CFileStart> received = receiver.host.FileStarts();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].name, "ONE.BIN");
  EXPECT_EQ(received[0].size, 1500);
  EXPECT_EQ(received[0].count, 0);
  EXPECT_EQ(received[1].name, "TWO.BIN");
  EXPECT_EQ(received[1].size, 3);
}

// A path in the request sends that one file and ignores the list; an empty path with an empty
// list is refused with 44 before anything goes out.
TEST_F(YModemEngineAdapter, PathOrListChoosesTheBatch) {
  sender.request.path = WriteFile("ONLY.BIN", Bytes(5, 2));
  sender.request.batchFiles = {WriteFile("OTHER.BIN", Bytes(5, 3))};
  receiver.request.path = scratch.File("in");
  Wire();
  receiver.StartReceive();
  sender.StartSend();
  EXPECT_EQ(sender.Finish(), RESULT_OK);
  EXPECT_EQ(receiver.Finish(), RESULT_OK);
  EXPECT_EQ(receiver.report.receivedFiles,
            std::vector<std::string>{platform::JoinPath(scratch.File("in"), "ONLY.BIN")});
  ASSERT_EQ(sender.host.FileStarts().size(), 1u);
  EXPECT_EQ(sender.host.FileStarts()[0].count, 1);

  CSide empty;
  empty.StartSend();
  EXPECT_EQ(empty.Finish(5s), RESULT_FILE_OPEN_FAILED);
}

}  // namespace
}  // namespace pelmora::testing
