// The control on Windows (under Wine: COM1 on a pseudo-terminal whose far end echoes and hangs
// up when it reads the agreed text, run_wine_com_test.sh): a YModem receive waits in its
// handshake, the far end goes away, and the receive ends within 2 s with 43.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/control_line_end.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

TEST(WinControlLineLost, ReceiveEndsWith43WhenTheFarEndGoes) {
  const char* text = std::getenv("PELMORA_HANG_UP_TEXT");
  if (text == nullptr) GTEST_SKIP() << "COM1's far end does not hang up in this run";
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / "pelmora-win-line-lost";
  std::filesystem::create_directories(directory);
  pelmora::testing::CEventRecorder outcome;
  CPelmoraCtrl control{&outcome};
  control.ResetState();
  ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
  control.SetPortNumber(1);
  // The receiver's handshake characters come back as the echo; the far end hangs up once it
  // has read the agreed text (a run of them).
  ASSERT_EQ(control.BeginReceiveFile(directory.string() + "\\", TRANSFER_YMODEM), 0);
  const auto started = std::chrono::steady_clock::now();
  const bool ended = PumpUntil([&] { return outcome.Done(); }, 20s);
  if (!ended) {
    control.BreakTransmission();
    PumpUntil([&] { return outcome.Done(); }, 10s);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  ASSERT_TRUE(ended) << "still waiting after the far end went";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("receive ended %lld ms after it started\n", static_cast<long long>(took.count()));
  // About a second of handshakes before the far end has read its text, 200 ms until it hangs
  // up, then at most 2 s.
  EXPECT_LE(took, 3500ms);
  EXPECT_EQ(outcome.result, RESULT_PORT_FAILED);
  EXPECT_EQ(outcome.events, 1);
}

}  // namespace
}  // namespace pelmora::testing
