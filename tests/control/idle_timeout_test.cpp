// IdleTimeout: a transfer whose peer sends nothing for that many seconds ends with 49 and the
// protocol's cancel; 0 never ends one; a peer that keeps talking is never cut off; a break
// keeps its own result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "testing/pty_pair.h"
#include "testing/scratch_dir.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::CScratchDir;
using pelmora::testing::PumpUntil;

// What a silent peer may hear on top of the limit before the event: the worker's wait passes
// and the engine's cancel.
constexpr auto MARGIN = 1500ms;

class IdleTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path.empty());
    control.ResetState();
    ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    ASSERT_TRUE(control.SetPortDevice(1, pty.path));
    std::filesystem::create_directories(Scratch("incoming"));
    std::ofstream(Scratch("a.bin")) << "some data to send";
  }
  std::string Scratch(const std::string& name) const { return scratch.File(name); }
  // Pumps until the transfer event, gathering what reaches the peer meanwhile.
  bool WaitForEvent(std::chrono::milliseconds limit, std::string& heard) {
    return PumpUntil(
        [&] {
          heard += pty.Drain();
          return log.Done();
        },
        limit);
  }

  CScratchDir scratch{"idle"};
  testing::CPtyPair pty;
  testing::CEventRecorder log;
  CPelmoraCtrl control{&log};
};

TEST_F(IdleTimeout, IsNeverByDefaultAndRefusesNegativeAndHugeValues) {
  EXPECT_EQ(control.GetIdleTimeout(), 0);
  for (const std::int32_t value : {1, CPelmoraCtrl::IDLE_TIMEOUT_MAX_SECONDS, 7}) {
    EXPECT_TRUE(control.SetIdleTimeout(value).Accepted()) << value;
    EXPECT_EQ(control.GetIdleTimeout(), value);
  }
  for (const std::int32_t value : {-1, CPelmoraCtrl::IDLE_TIMEOUT_MAX_SECONDS + 1, 0x7FFFFFFF}) {
    EXPECT_FALSE(control.SetIdleTimeout(value).Accepted()) << value;
    EXPECT_EQ(control.GetIdleTimeout(), 7) << "a refused value leaves the old one";
  }
}

// A peer that never answers: each transfer ends with 49 within the limit and a margin, and the
// peer hears the protocol's cancel (YModem's CANs, BHT's EOT, the block protocol's abort
// frame), as at a break.
TEST_F(IdleTimeout, ASilentPeerEndsTheTransferWith49AndHearsTheCancel) {
  struct CCase {
    const char* what;
    std::function<std::int32_t()> begin;
    std::string cancel;
  };
  const CCase cases[] = {
      {"ymodem receive",
       [&] { return control.BeginReceiveFile(Scratch("incoming"), TRANSFER_YMODEM); }, "\x18\x18"},
      // Asked for nothing yet, a sender ends as at a break: without a byte.
      {"ymodem send", [&] { return control.BeginSendFile(Scratch("a.bin"), TRANSFER_YMODEM); }, ""},
      {"bht send", [&] { return control.BeginSendFile(Scratch("a.bin"), TRANSFER_BHT); }, "\x04"},
      {"block send", [&] { return control.BeginSendFile(Scratch("a.bin"), TRANSFER_BLOCK); }, ""},
      {"block receive", [&] { return control.BeginReceiveFile(Scratch("b.bin"), TRANSFER_BLOCK); },
       "\x02\x12\x03"},
  };
  control.ClearBHTFieldsCounter();
  control.AddBHTFieldSize(17);  // one record: the file's 17 bytes
  ASSERT_TRUE(control.SetTransmissionName("a.bin").Accepted());
  ASSERT_TRUE(control.SetIdleTimeout(1).Accepted());
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    pty.Drain();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(c.begin(), RESULT_OK);
    std::string heard;
    ASSERT_TRUE(WaitForEvent(10s, heard)) << "the transfer did not end";
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 49"});
    EXPECT_GE(took, 1s) << "ended before the limit";
    EXPECT_LT(took, 1s + MARGIN);
    PumpUntil([] { return false; }, 200ms);
    heard += pty.Drain();
    if (c.cancel.empty()) {
      EXPECT_EQ(heard, "");
    } else {
      EXPECT_NE(heard.find(c.cancel), std::string::npos)
          << "the peer heard no cancel: " << ::testing::PrintToString(heard);
    }
  }
}

// 0 never ends a transfer; a break during one with a limit keeps its own result (50).
TEST_F(IdleTimeout, ZeroNeverEndsATransferAndABreakStays50) {
  for (const std::int32_t seconds : {0, 30}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(control.SetIdleTimeout(seconds).Accepted());
    log.Clear();
    ASSERT_EQ(control.BeginReceiveFile(Scratch("incoming"), TRANSFER_YMODEM), RESULT_OK);
    std::string heard;
    EXPECT_FALSE(WaitForEvent(seconds == 0 ? 3s : 500ms, heard)) << "ended by itself";
    control.BreakTransmission();
    ASSERT_TRUE(WaitForEvent(10s, heard));
    EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 50"});
  }
}

// Two controls on the paced null-modem with a 2 s limit each, a transfer of some seconds at
// 19200 bit/s: neither is cut off while the other talks, and the file arrives exact. With the
// line stalled for longer than the limit midway, the receiver gives up with 49 and its cancel
// ends the sender (41).
class IdleTimeoutLine : public ::testing::Test {
 protected:
  bool Start(std::int64_t stallOffset, int stallMilliseconds) {
    testing::CNullModemOptions options;
    options.baudRate = 19200;
    options.stallOffset = stallOffset;
    options.stallMilliseconds = stallMilliseconds;
    return modem.Start(options);
  }
  std::string Run(std::int32_t& sent, std::int32_t& received) {
    std::filesystem::create_directories(scratch.File("in"));
    std::mt19937 random(23);
    std::string content(24000, '\0');
    for (char& c : content) c = static_cast<char>(random());
    std::ofstream(scratch.File("IDLE.BIN"), std::ios::binary) << content;
    testing::CLineEnd receiver(modem.DeviceB());
    testing::CLineEnd sender(modem.DeviceA());
    for (CPelmoraCtrl* control : {&receiver.control, &sender.control}) {
      EXPECT_TRUE(control->SetBaudRate(BaudIndexOf(19200)).Accepted());
      EXPECT_TRUE(control->SetIdleTimeout(2).Accepted());
    }
    EXPECT_EQ(receiver.control.BeginReceiveFile(scratch.File("in"), TRANSFER_YMODEM), RESULT_OK);
    EXPECT_EQ(sender.control.BeginSendFile(scratch.File("IDLE.BIN"), TRANSFER_YMODEM), RESULT_OK);
    const auto done = [&] { return receiver.outcome.Done() && sender.outcome.Done(); };
    if (!PumpUntil(done, 60s)) {
      ADD_FAILURE() << "did not end";
      sender.control.BreakTransmission();
      receiver.control.BreakTransmission();
      PumpUntil(done, 10s);
    }
    sent = sender.outcome.result;
    received = receiver.outcome.result;
    std::ifstream in(scratch.File("in") + "/IDLE.BIN", std::ios::binary);
    const std::string arrived{std::istreambuf_iterator<char>(in), {}};
    return arrived == content ? "exact" : "differs";
  }
  CScratchDir scratch{"idle-line"};
  testing::CNullModem modem;
};

TEST_F(IdleTimeoutLine, ATalkingPeerIsNotCutOff) {
  ASSERT_TRUE(Start(-1, 0));
  std::int32_t sent = -1;
  std::int32_t received = -1;
  EXPECT_EQ(Run(sent, received), "exact");
  EXPECT_EQ(sent, RESULT_OK);
  EXPECT_EQ(received, RESULT_OK);
}

TEST_F(IdleTimeoutLine, ALineThatStallsBeyondTheLimitEndsTheReceiverWith49AndItsCancel) {
  ASSERT_TRUE(Start(6000, 4000));  // in block 5, longer than the limit
  std::int32_t sent = -1;
  std::int32_t received = -1;
  Run(sent, received);
  EXPECT_EQ(received, RESULT_IDLE_TIMEOUT);
  EXPECT_EQ(sent, RESULT_PEER_ENDED) << "the sender heard the receiver's cancel";
}

}  // namespace
}  // namespace pelmora
