// Two controls in one process, as on a form with two ports: one control's BHT closing wait
// (5 s for the terminal's EOT after a break) is its own, whatever the other control does with
// its timeout meanwhile. The terminal here is the test, on the far end of a pseudo-terminal:
// it opens a receive (ENQ, heading) and then stays silent, so the break's closing wait runs
// its full length.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/bht_terminal.h"
#include "testing/control_line_end.h"
#include "testing/pty_pair.h"
#include "testing/scratch_dir.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char EOT = 0x04;

// Pumps until the control has written `wanted` to the terminal (what it wrote is kept).
bool TerminalHears(CPtyPair& pty, std::string& heard, char wanted) {
  return PumpUntil(
      [&] {
        heard += pty.Drain();
        return heard.find(wanted) != std::string::npos;
      },
      5s);
}

TEST(BhtClosingWait, AnotherControlsTimeoutDoesNotShortenIt) {
  CPtyPair pty;
  ASSERT_FALSE(pty.path.empty());
  CScratchDir scratch{"closing-wait"};
  CEventRecorder outcome;
  CPelmoraCtrl control{&outcome};
  control.ResetState();
  ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
  ASSERT_TRUE(control.SetPortDevice(1, pty.path));
  CPelmoraCtrl other;  // the second control of the form, idle on its own port

  ASSERT_EQ(control.BeginReceiveFile(scratch.File("stock.txt"), TRANSFER_BHT), 0);
  PumpUntil([] { return false; }, 300ms);
  std::string heard;
  ASSERT_EQ(::write(pty.master, &ENQ, 1), 1);
  ASSERT_TRUE(TerminalHears(pty, heard, ACK)) << "the opening ENQ was not answered";
  heard.clear();
  const std::string heading = CBhtFrames::Heading("STOCK", 5, {10});
  ASSERT_EQ(::write(pty.master, heading.data(), heading.size()),
            static_cast<ssize_t>(heading.size()));
  ASSERT_TRUE(TerminalHears(pty, heard, ACK)) << "the heading was not answered";

  // While this control waits for the terminal's EOT, the other control's worker stops that
  // control's timeout (as its BHT receive does when it ends).
  std::atomic<bool> stopped{false};
  std::thread otherWorker([&] {
    platform::Sleep(300);
    other.StopTimeout();
    stopped = true;
  });
  const auto started = std::chrono::steady_clock::now();
  control.BreakTransmission();
  const auto waited = std::chrono::steady_clock::now() - started;
  otherWorker.join();
  ASSERT_TRUE(stopped.load());
  ASSERT_TRUE(PumpUntil([&] { return outcome.Done(); }, 10s));
  EXPECT_EQ(outcome.result, RESULT_ABORTED);
  EXPECT_GE(waited, 4500ms) << "the closing wait was cut short by the other control";
  EXPECT_LT(waited, 8s);
  heard += pty.Drain();
  EXPECT_NE(heard.find(EOT), std::string::npos) << "the break's EOT did not reach the terminal";
}

}  // namespace
}  // namespace pelmora::testing
