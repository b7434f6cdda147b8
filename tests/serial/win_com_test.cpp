// The Win32 channel against COM1, which the test script maps to a pseudo-terminal whose far
// end echoes every byte (run_wine_com_test.sh). Not run without that echo.
#include <gtest/gtest.h>

#include <cstdlib>

#include "serial/serial_port.h"
#include "tests/serial/channel_test_support.h"
#include "tests/serial/win_comm_probe.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::CHostThread;
using testing::CWatchdog;
using testing::Pattern;
using testing::WaitFor;

constexpr std::uint32_t MASK = EV_RXCHAR | EV_CTS;  // as the control opens the port
constexpr int STORE = 10240;

class WinComTest : public ::testing::Test {
 protected:
  CWatchdog watchdog{60s, "COM1 test"};
  CSerialPort port;
};

// Sends bytes in frame-sized pieces and collects the echo on the host thread.
void EchoRoundTrip(CSerialPort& port, CHostThread& host, std::size_t total, std::uint32_t seed) {
  const std::vector<std::uint8_t> sent = Pattern(total, seed);
  const std::size_t before = host.Window().CollectedCount();
  for (std::size_t at = 0; at < sent.size(); at += 1029) {
    const int count = static_cast<int>(std::min<std::size_t>(1029, sent.size() - at));
    port.QueueSend(sent.data() + at, count);
  }
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= before + total; }, 30s))
      << host.Window().CollectedCount() - before << " of " << total << " echoed";
  const std::vector<std::uint8_t> all = host.Window().Collected();
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), all.begin() + static_cast<long>(before)));
}

// Whether the driver accepts a comm-event wait with EV_CTS in the mask. Wine's refuses it on a
// pseudo-terminal; the channel then waits without EV_CTS and still sees every byte (the echo
// tests), so this only records what the driver does.
TEST_F(WinComTest, DriverAnswerToACommEventWaitWithCts) {
  const std::uint32_t withCts = testing::ProbeCommEventWait("COM1", MASK);
  const std::uint32_t withoutCts = testing::ProbeCommEventWait("COM1", EV_RXCHAR);
  ASSERT_NE(withoutCts, ~0u) << "COM1 cannot be opened";
  std::printf("WaitCommEvent on COM1: mask 9 -> %u, mask 1 -> %u (0 accepted, else the error)\n",
              static_cast<unsigned>(withCts), static_cast<unsigned>(withoutCts));
  RecordProperty("WaitCommEventMask9", static_cast<int>(withCts));
  EXPECT_EQ(withoutCts, 0u) << "a driver that refuses even EV_RXCHAR is watched by polling";
}

TEST_F(WinComTest, EchoArrivesThroughTheNotification) {
  CHostThread host(port);
  port.SetOwnerWindow(host.Handle());
  ASSERT_TRUE(port.Open(1, 115200, 'N', 8, 0, MASK, STORE, 1 << 20));
  ASSERT_TRUE(port.StartEventThread());
  EchoRoundTrip(port, host, 16, 1);
  EchoRoundTrip(port, host, 200000, 2);
  EXPECT_GT(host.Window().Notifications(), 0);
  EXPECT_EQ(host.Window().HandlerThread(), host.Id());
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_FALSE(port.IsRunning());
}

TEST_F(WinComTest, PortIsNotSharedAndReopensAfterStop) {
  CHostThread host(port);
  port.SetOwnerWindow(host.Handle());
  ASSERT_TRUE(port.Open(1, 9600, 'N', 8, 0, MASK, STORE, STORE));
  CSerialPort second;
  // Windows opens a COM port for one user only; Wine does not enforce that for its ports.
  if (!testing::RunningUnderWine()) {
    EXPECT_FALSE(second.Open(1, 9600, 'N', 8, 0, MASK, STORE, STORE));
  }
  ASSERT_TRUE(port.StartEventThread());
  // Open while the thread runs stops it first, then opens again.
  ASSERT_TRUE(port.Open(1, 19200, 'E', 7, 2, MASK, STORE, STORE));
  ASSERT_TRUE(port.StartEventThread());
  EchoRoundTrip(port, host, 3000, 3);
  ASSERT_TRUE(port.StopEventThread());
  EXPECT_TRUE(second.Open(1, 9600, 'N', 8, 0, MASK, STORE, STORE));
}

TEST_F(WinComTest, MissingPortFailsAndLeavesTheChannelUsable) {
  EXPECT_FALSE(port.Open(31, 9600, 'N', 8, 0, MASK, STORE, STORE));  // \\.\COM31: not there
  EXPECT_FALSE(port.StartEventThread());
  bool opened = false;
  std::thread other([&] { opened = port.Open(1, 9600, 'N', 8, 0, MASK, STORE, STORE); });
  other.join();
  EXPECT_TRUE(opened);
}

TEST_F(WinComTest, SettingsStringRefusedByTheSystemFailsTheOpen) {
  EXPECT_FALSE(port.Open(1, 9600, 'X', 8, 0, MASK, STORE, STORE));
  EXPECT_FALSE(port.Open(1, 9600, 'N', 8, 7, MASK, STORE, STORE));
  EXPECT_TRUE(port.Open(1, 9600, 'N', 8, 0, MASK, STORE, STORE));
}

// Every rate of the BaudRate property either runs as asked or fails the open: a driver that
// quietly keeps another rate (Wine's on a pseudo-terminal does for 14400, 128000, 256000) is
// caught by reading the settings back.
TEST_F(WinComTest, EveryRateRunsAsAskedOrFailsTheOpen) {
  const int rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,
                       14400, 19200, 38400, 57600, 115200, 128000, 256000};
  for (const int rate : rates) {
    const bool opened = port.Open(1, rate, 'N', 8, 0, MASK, STORE, STORE);
    const std::uint32_t reported = testing::ReadCommRate("COM1");
    std::printf("rate %d: %s (driver reports %u)\n", rate, opened ? "opened" : "refused",
                static_cast<unsigned>(reported));
    if (opened && testing::RunningUnderWine()) {
      EXPECT_EQ(reported, static_cast<std::uint32_t>(rate)) << "opened at another rate";
    }
    port.Release();
  }
  EXPECT_TRUE(port.Open(1, 115200, 'N', 8, 0, MASK, STORE, STORE));
}

TEST_F(WinComTest, StopWhileTheEventThreadWaitsInItsSend) {
  testing::CCollectingWindow window(port);
  ASSERT_TRUE(window.Create());
  port.SetOwnerWindow(window.Handle());
  ASSERT_TRUE(port.Open(1, 115200, 'N', 8, 0, MASK, STORE, STORE));
  ASSERT_TRUE(port.StartEventThread());
  const std::uint8_t bytes[] = {1, 2, 3};
  port.QueueSend(bytes, 3);
  std::this_thread::sleep_for(500ms);  // the echo comes back; its notification waits for us
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_GE(window.Notifications(), 1);
  window.Destroy();
}

// COM1's far end hangs up when it reads the agreed text (serial_win_line_lost_test): the
// bytes echoed before it arrive, then WM_LINE_LOST comes once, within 2 s, and the event
// thread then sleeps until the stop.
TEST(WinComLineLost, FarEndThatGoesAwayIsReported) {
  const char* text = std::getenv("PELMORA_HANG_UP_TEXT");
  if (text == nullptr) GTEST_SKIP() << "COM1's far end does not hang up in this run";
  CWatchdog watchdog{60s, "COM1 line-lost test"};
  CSerialPort port;
  CHostThread host(port);
  port.SetOwnerWindow(host.Handle());
  ASSERT_TRUE(port.Open(1, 115200, 'N', 8, 0, MASK, STORE, 1 << 20));
  ASSERT_TRUE(port.StartEventThread());
  EchoRoundTrip(port, host, 5000, 4);
  EXPECT_FALSE(port.IsLineLost());
  const std::string hangUp(text);
  port.QueueSend(reinterpret_cast<const std::uint8_t*>(hangUp.data()),
                 static_cast<int>(hangUp.size()));
  const auto sent = testing::Clock::now();
  // The helper hangs up 200 ms after it read the text.
  ASSERT_TRUE(WaitFor([&] { return host.Window().LineLostNotifications() > 0; }, 5s))
      << "no WM_LINE_LOST";
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(testing::Clock::now() - sent);
  std::printf("WM_LINE_LOST %lld ms after the hang-up text was queued\n",
              static_cast<long long>(took.count()));
  EXPECT_LE(took, 2200ms);
  EXPECT_TRUE(port.IsLineLost());
  EXPECT_EQ(host.Window().CollectedBeforeLineLost(), 5000u);
  const int before = host.Window().Notifications();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(host.Window().Notifications() - before, 1) << "the thread does not rest";
  EXPECT_EQ(host.Window().LineLostNotifications(), 1);
  const auto stopStarted = testing::Clock::now();
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_LT(testing::Clock::now() - stopStarted, 1s);
}

}  // namespace
}  // namespace pelmora
