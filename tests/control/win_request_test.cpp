// The control on Windows (under Wine: COM1 on a pseudo-terminal whose far end echoes,
// run_wine_com_test.sh): the YModem request mistakes end at once once the port is open, and
// IdleTimeout ends a send whose receiver never asks (the echo has nothing to return).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/control_line_end.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

class WinControlRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(directory);
    control.ResetState();
    ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    control.SetPortNumber(1);
  }
  void TearDown() override {
    if (!outcome.Done()) {
      control.BreakTransmission();
      PumpUntil([&] { return outcome.Done(); }, 10s);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  std::string File(const std::string& name) const { return (directory / name).string(); }
  // The transfer's one event within limit: how long it took.
  std::chrono::milliseconds Ends(const std::function<std::int32_t()>& begin,
                                 std::chrono::milliseconds limit) {
    outcome.Clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(begin(), RESULT_OK);
    EXPECT_TRUE(PumpUntil([&] { return outcome.Done(); }, limit)) << "no event";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / "pelmora-win-requests";
  CEventRecorder outcome;
  CPelmoraCtrl control{&outcome};
};

TEST_F(WinControlRequests, YModemMistakesEndAtOnce) {
  std::ofstream(File("thirteen_.txt")) << "data";
  EXPECT_LT(
      Ends([&] { return control.BeginReceiveFile(File("missing") + "\\", TRANSFER_YMODEM); }, 5s),
      1s);
  EXPECT_EQ(outcome.result, RESULT_FILE_OPEN_FAILED) << "a missing receive folder";
  EXPECT_LT(Ends([&] { return control.BeginSendFile(File("thirteen_.txt"), TRANSFER_YMODEM); }, 5s),
            1s);
  EXPECT_EQ(outcome.result, RESULT_NAME_REFUSED) << "a name over 12 bytes";
  EXPECT_EQ(outcome.events, 1);
}

TEST_F(WinControlRequests, IdleTimeoutEndsASendNobodyAsksFor) {
  std::ofstream(File("a.bin")) << "data";
  ASSERT_TRUE(control.SetIdleTimeout(1).Accepted());
  const auto took =
      Ends([&] { return control.BeginSendFile(File("a.bin"), TRANSFER_YMODEM); }, 10s);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(outcome.result, RESULT_IDLE_TIMEOUT);
  EXPECT_EQ(outcome.events, 1);
}

}  // namespace
}  // namespace pelmora::testing
