// The control's host line settings beside its automation surface, on a real pseudo-terminal:
// a line rate outside the BaudRate table (the CLI's --baud), and the pending receiver poll a
// send may keep (the CLI's), against the control's default, which discards all pending input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "serial/posix/termios_line.h"
#include "testing/control_line_end.h"
#include "testing/scratch_dir.h"
#include "tests/serial/serial_test_support.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::CEventRecorder;
using pelmora::testing::CPtyPeer;
using pelmora::testing::CScratchDir;
using pelmora::testing::PumpUntil;

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t CAN = 0x18;

class HostLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.Ok());
    control.ResetState();
    ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    ASSERT_TRUE(control.SetPortDevice(1, peer.Path()));
    std::ofstream(file, std::ios::binary) << "SEVEN!\n";
  }
  void TearDown() override {
    if (!log.Done()) control.BreakTransmission();
    PumpUntil([&] { return log.Done(); }, 5s);
  }
  // What the control has sent within `wait`.
  std::vector<std::uint8_t> SentWithin(std::chrono::milliseconds wait, std::size_t count) {
    std::vector<std::uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      platform::PumpMessages();
      const auto piece = peer.Read(count - got.size(), 10ms);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    return got;
  }
  // The line rate the driver has while the transfer runs.
  int RateOnTheLine() {
    CLineSettings settings;
    bool flow = false;
    PumpUntil([&] { return control.GetActiveTransferCode() == TRANSFER_YMODEM; }, 5s);
    PumpUntil([] { return false; }, 100ms);
    return ReadLineSettings(peer.Master(), settings, flow) == 0 ? settings.baudRate : -1;
  }

  testing::CWatchdog watchdog{60s, "host line test"};
  CScratchDir scratch{"host-line"};
  std::string file = scratch.File("SEVEN.TXT");
  CPtyPeer peer;
  CEventRecorder log;
  CPelmoraCtrl control{&log};
};

TEST_F(HostLine, AHostRateOutsideTheTableReachesTheLineAndTheIndexStays) {
  EXPECT_FALSE(control.SetLineRate(0 - 1));
  EXPECT_FALSE(control.SetLineRate(LINE_RATE_HIGHEST + 1));
  ASSERT_TRUE(control.SetLineRate(921600));
  EXPECT_EQ(control.GetBaudRate(), BaudIndexOf(115200)) << "the property keeps its index";
  ASSERT_EQ(control.BeginSendFile(file, TRANSFER_YMODEM), RESULT_OK);
  EXPECT_FALSE(control.SetLineRate(9600)) << "refused while a transfer runs";
  EXPECT_EQ(RateOnTheLine(), 921600);
  control.BreakTransmission();
  ASSERT_TRUE(PumpUntil([&] { return log.Done(); }, 5s));

  // Given back to the property: its table's rate again.
  log.Clear();
  ASSERT_TRUE(control.SetLineRate(LINE_RATE_FROM_PROPERTY));
  ASSERT_EQ(control.BeginSendFile(file, TRANSFER_YMODEM), RESULT_OK);
  EXPECT_EQ(RateOnTheLine(), 115200);
}

// A C that waited on the line before the open: the control's default discards it with all
// other pending input and waits for a fresh one; with the host setting the send answers it at
// once. Stale bytes around it stay discarded.
TEST_F(HostLine, APendingPollIsAnsweredOnlyWhenTheHostKeepsIt) {
  const struct {
    bool keep;
    std::string pending;
    bool answered;
  } cases[] = {
      {false, "C", false},
      {true, "C", true},
      {true, "junk\r\nC", true},
      {true, "CCC", true},
      {true, "ABC", false},
      {true, "C junk", false},
      {true, std::string(1, CAN), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.keep ? "kept: " : "default: ") + c.pending);
    log.Clear();
    ASSERT_TRUE(control.SetKeepPendingPoll(c.keep));
    ASSERT_TRUE(peer.Write(std::vector<std::uint8_t>(c.pending.begin(), c.pending.end()), 1s));
    PumpUntil([] { return false; }, 50ms);
    ASSERT_EQ(control.BeginSendFile(file, TRANSFER_YMODEM), RESULT_OK);
    const auto early = SentWithin(c.answered ? 2s : 800ms, 3);
    if (c.answered) {
      EXPECT_EQ(early, (std::vector<std::uint8_t>{SOH, 0x00, 0xFF})) << "block 0 at once";
    } else {
      EXPECT_TRUE(early.empty()) << "nothing sent for a discarded poll";
      // Not a send that cannot start: a fresh C gets block 0.
      ASSERT_TRUE(peer.Write({'C'}, 1s));
      EXPECT_EQ(SentWithin(2s, 3), (std::vector<std::uint8_t>{SOH, 0x00, 0xFF}));
    }
    control.BreakTransmission();
    ASSERT_TRUE(PumpUntil([&] { return log.Done(); }, 10s));
    peer.Read(1 << 16, 100ms);  // the rest of block 0 and the cancel
  }
}

}  // namespace
}  // namespace pelmora
