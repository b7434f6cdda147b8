// The control's own life around a transfer: destroying it or its window while a transfer starts,
// runs or has just ended, host handlers that delete it, breaks that come early, and line
// settings that change under a starting transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "platform/message_window.h"
#include "serial/posix/termios_line.h"
#include "testing/control_line_end.h"
#include "testing/event_recorder.h"
#include "testing/pty_pair.h"
#include "testing/scratch_dir.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::CScratchDir;
using pelmora::testing::PumpUntil;
using CEventLog = pelmora::testing::CEventRecorder;

void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

using CPty = pelmora::testing::CPtyPair;

// A window of the host's own, on the test thread: a posted message runs a handler there.
class CHostWindow : public platform::CMessageWindow {
 public:
  static constexpr std::uint32_t WM_HOST_CALL = platform::FIRST_USER_MESSAGE + 100;
  CHostWindow() { Create(); }
  ~CHostWindow() override { Destroy(); }
  // Runs on the test thread.
  void PostCall(std::function<void()> call) {
    pending = std::move(call);
    platform::PostWindowMessage(Handle(), WM_HOST_CALL, 0, 0);
  }

 protected:
  platform::MessageLong OnMessage(std::uint32_t message, platform::MessageParam,
                                  platform::MessageLong) override {
    if (message == WM_HOST_CALL && pending) std::exchange(pending, nullptr)();
    return 0;
  }

 private:
  std::function<void()> pending;
};

// A control on port 1 (a pseudo-terminal) at 115200 bit/s; port 2 opens nothing.
class ControlLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path.empty());
    ASSERT_TRUE(scratch.Ok());
    control = MakeControl();
  }
  std::unique_ptr<CPelmoraCtrl> MakeControl() {
    auto made = std::make_unique<CPelmoraCtrl>(&log);
    made->ResetState();
    EXPECT_TRUE(made->SetBaudRate(BaudIndexOf(115200)).Accepted());
    EXPECT_TRUE(made->SetPortDevice(1, pty.path));
    EXPECT_TRUE(made->SetPortDevice(2, "/nonexistent/tty"));
    return made;
  }
  // Waits, pumping, until the receiver has asked for the batch with C.
  bool WaitForYModemRequest() {
    std::string line;
    return PumpUntil(
        [&] {
          line += pty.Drain();
          return line.find('C') != std::string::npos;
        },
        5s);
  }
  CScratchDir scratch{"lifecycle"};
  CPty pty;
  CEventLog log;
  std::unique_ptr<CPelmoraCtrl> control;
};

// The worker posts its repaints and its completion while the host's thread destroys the
// window: no post may reach the window once it is going (a race under the thread sanitizer).
TEST_F(ControlLifecycle, TheWindowGoesWhileTheWorkerPostsToIt) {
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<CPelmoraCtrl> local = MakeControl();
    ASSERT_TRUE(local->SetPortNumber(2).Accepted());
    ASSERT_EQ(local->BeginSendFile("x", TRANSFER_YMODEM), RESULT_OK);
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    local->DestroyWindow();
    local.reset();
  }
  PumpFor(50ms);
  EXPECT_TRUE(log.lines.empty());
}

// Without its window the control cannot report, so it refuses the request instead of accepting
// a transfer that would never end with an event.
TEST_F(ControlLifecycle, EveryBeginIsRefusedOnceTheWindowIsGone) {
  control->DestroyWindow();
  const std::function<std::int32_t()> begins[] = {
      [&] { return control->BeginSendFile("x", TRANSFER_YMODEM); },
      [&] { return control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM); },
      [&] { return control->BeginSendBHT(); },
      [&] { return control->BeginReceiveBHT(); },
  };
  for (const auto& begin : begins) EXPECT_EQ(begin(), RESULT_NOT_HANDLED);
  EXPECT_EQ(control->GetActiveTransferCode(), 0);
  PumpFor(200ms);
  EXPECT_TRUE(log.lines.empty());
}

// The worker has gone idle and posted its completion, which the host's thread has not handled
// yet: the abandon still covers that transfer.
TEST_F(ControlLifecycle, AnAbandonBeforeTheCompletionIsHandledSilencesIt) {
  ASSERT_TRUE(control->SetPortNumber(2).Accepted());
  ASSERT_EQ(control->BeginSendFile("x", TRANSFER_YMODEM), RESULT_OK);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (control->GetActiveTransferCode() != 0 && std::chrono::steady_clock::now() < deadline) {
    platform::Sleep(1);  // without pumping: the completion stays queued
  }
  ASSERT_EQ(control->GetActiveTransferCode(), 0);
  control->AbandonTransfer();
  PumpFor(300ms);
  EXPECT_TRUE(log.lines.empty());
  // The next transfer reports as usual.
  ASSERT_EQ(control->BeginSendFile("x", TRANSFER_YMODEM), RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return !log.lines.empty(); }, 5s));
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 43"});
}

// Deleting the control while a BHT receive is still starting: the break has to reach the
// engine once the receive is armed, and the destruction has to end by itself. A watchdog
// breaks a destruction that hangs and fails the case.
TEST_F(ControlLifecycle, DeletingTheControlWhileABhtReceiveStartsEndsByItself) {
  struct CCase {
    const char* what;
    std::function<std::int32_t(CPelmoraCtrl&)> begin;
  };
  const CCase cases[] = {
      {"BHTBuffer receive", [](CPelmoraCtrl& c) { return c.BeginReceiveBHT(); }},
      {"BHT file receive",
       [&](CPelmoraCtrl& c) { return c.BeginReceiveFile(scratch.File("in.bht"), TRANSFER_BHT); }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CPelmoraCtrl> local = MakeControl();
    ASSERT_EQ(c.begin(*local), RESULT_OK);
    const platform::WindowHandle window = local->GetWindowHandle();
    std::atomic<bool> destroyed{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!destroyed.load() && std::chrono::steady_clock::now() < deadline) platform::Sleep(5);
      if (destroyed.load()) return;
      rescued = true;
      platform::SendWindowMessage(window, WM_APPLY_BREAK, 0, 0);
    });
    local.reset();
    destroyed = true;
    watchdog.join();
    EXPECT_FALSE(rescued.load()) << "the destruction waited for a break it never applied";
    pty.Drain();
  }
  PumpFor(50ms);
  EXPECT_TRUE(log.lines.empty());
}

// A host handler that deletes the control must not run inside one of the control's own waits
// on the host's thread (the abandon's pumping, a break, the BHT closing wait): the control
// would go on in freed memory. The handler is queued before the call; it must run only once the
// call has returned, from the host's own pumping, and then it deletes the control.
TEST_F(ControlLifecycle, AHostHandlerThatDeletesTheControlRunsOnlyAfterTheControlsWait) {
  struct CCase {
    const char* what;
    std::function<bool()> start;              // begins a transfer and waits until it runs
    std::function<void(CPelmoraCtrl&)> call;  // the control's call that pumps
  };
  std::atomic<bool> peerDone{false};
  // The BHT peer: ENQ until the control answers ACK; after the control's EOT, an EOT back.
  auto bhtFrames = [&] {
    if (control->BeginReceiveFile(scratch.File("closing.bht"), TRANSFER_BHT) != RESULT_OK) {
      return false;
    }
    std::string line;
    const bool acked = PumpUntil(
        [&] {
          const char enq = 0x05;
          if (write(pty.master, &enq, 1) != 1) return false;
          PumpUntil([] { return false; }, 20ms);
          line += pty.Drain();
          return line.find('\x06') != std::string::npos;
        },
        5s);
    return acked;
  };
  const CCase cases[] = {
      {"abandon during a YModem receive",
       [&] {
         return control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM) == RESULT_OK &&
                WaitForYModemRequest();
       },
       [](CPelmoraCtrl& c) { c.AbandonTransfer(); }},
      {"break during a YModem receive",
       [&] {
         return control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM) == RESULT_OK &&
                WaitForYModemRequest();
       },
       [](CPelmoraCtrl& c) { c.BreakTransmission(); }},
      {"break in a BHT receive's frames (closing wait)", bhtFrames,
       [](CPelmoraCtrl& c) { c.BreakTransmission(); }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    control = MakeControl();
    ASSERT_TRUE(c.start());
    peerDone = false;
    std::thread peer([&] {
      // Answers the closing EOT of a BHT receive; harmless for the others.
      std::string seen;
      const auto deadline = std::chrono::steady_clock::now() + 8s;
      while (!peerDone.load() && std::chrono::steady_clock::now() < deadline) {
        char chunk[64];
        const ssize_t n = read(pty.master, chunk, sizeof chunk);
        if (n > 0) seen.append(chunk, static_cast<std::size_t>(n));
        if (seen.find('\x04') != std::string::npos) {
          const char eot = 0x04;
          if (write(pty.master, &eot, 1) == 1) seen.clear();
        }
        platform::Sleep(5);
      }
    });
    CHostWindow host;
    bool inside = false;
    bool ranInside = false;
    bool ran = false;
    host.PostCall([&] {
      ran = true;
      ranInside = inside;
      if (!inside) control.reset();
    });
    inside = true;
    c.call(*control);
    inside = false;
    ASSERT_TRUE(PumpUntil([&] { return ran; }, 5s));
    peerDone = true;
    peer.join();
    EXPECT_FALSE(ranInside) << "the host's handler ran inside the control's call";
    control.reset();
    pty.Drain();
  }
}

// The rate and stop bits the control gave the slave side of the pseudo-terminal (the
// pseudo-terminal keeps no parity or data bits of its own).
CLineSettings ReadLine(int master) {
  CLineSettings settings;
  bool hardwareFlow = false;
  if (ReadLineSettings(master, settings, hardwareFlow) != 0) return {};
  return settings;
}

// Settings changed on the host's thread right after a request was accepted belong to the next
// transfer: the port opens with the settings of the moment the request was accepted, all of
// them (a race under the thread sanitizer besides).
TEST_F(ControlLifecycle, APortOpensWithTheSettingsOfTheAcceptedRequest) {
  ASSERT_EQ(control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM), RESULT_OK);
  ASSERT_TRUE(control->SetBaudRate(6).Accepted());  // 9600
  ASSERT_TRUE(control->SetParity(2).Accepted());    // even
  ASSERT_TRUE(control->SetDataBits(7).Accepted());
  ASSERT_TRUE(control->SetStopBits(2).Accepted());
  ASSERT_TRUE(WaitForYModemRequest());
  const CLineSettings first = ReadLine(pty.master);
  EXPECT_EQ(first.baudRate, 115200);
  EXPECT_EQ(first.stopCode, 0);
  control->BreakTransmission();
  ASSERT_TRUE(PumpUntil([&] { return !log.lines.empty(); }, 10s));
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 50"});

  ASSERT_EQ(control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM), RESULT_OK);
  ASSERT_TRUE(WaitForYModemRequest());
  const CLineSettings second = ReadLine(pty.master);
  EXPECT_EQ(second.baudRate, 9600);
  EXPECT_EQ(second.stopCode, 2);
  control->BreakTransmission();
  ASSERT_TRUE(PumpUntil([&] { return log.lines.size() >= 2; }, 10s));
}

// The Handshaking property: the port opens with CTS/RTS handshake by default, without it
// once Handshaking is 0, and with it again once it is 1; a write while a transfer runs changes
// nothing, and values other than 0 and 1 are refused.
TEST_F(ControlLifecycle, HandshakingDecidesTheHardwareFlowOfTheNextTransfer) {
  EXPECT_EQ(control->GetHandshaking(), 1);
  for (const std::int32_t refused : {-1, 2}) {
    EXPECT_EQ(control->SetHandshaking(refused).scode, CTL_E_INVALIDPROPERTYVALUE) << refused;
  }
  EXPECT_EQ(control->GetHandshaking(), 1);
  std::size_t transfers = 0;
  for (const std::int32_t handshaking : {1, 0, 1}) {
    SCOPED_TRACE(handshaking);
    ASSERT_TRUE(control->SetHandshaking(handshaking).Accepted());
    EXPECT_EQ(control->GetHandshaking(), handshaking);
    ASSERT_EQ(control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM), RESULT_OK);
    ASSERT_TRUE(WaitForYModemRequest());
    CLineSettings settings;
    bool hardwareFlow = !handshaking;
    ASSERT_EQ(ReadLineSettings(pty.master, settings, hardwareFlow), 0);
    EXPECT_EQ(hardwareFlow, handshaking == 1);
    EXPECT_TRUE(control->SetHandshaking(1 - handshaking).Accepted());
    EXPECT_EQ(control->GetHandshaking(), handshaking) << "ignored while the transfer runs";
    control->BreakTransmission();
    ++transfers;
    ASSERT_TRUE(PumpUntil([&] { return log.lines.size() >= transfers; }, 10s));
  }
}

// The block protocol lets the line settle for a second after a transfer before the port
// closes; a break ends that pause, so destroying or abandoning a block transfer does not hold
// the host's thread for it. (The bound leaves the engine's own abort test, up to 200 ms, and the
// abandon's 550 ms of pumping well inside it.)
TEST_F(ControlLifecycle, ABrokenBlockTransferDoesNotSettleForASecond) {
  const std::string source = scratch.File("settle.bin");
  {
    std::FILE* file = std::fopen(source.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("payload", file);
    std::fclose(file);
  }
  struct CCase {
    const char* what;
    bool abandonFirst;
    bool send;
  };
  const CCase cases[] = {
      {"destroy during a block receive", false, false},
      {"destroy during a block send", false, true},
      {"abandon, then destroy, during a block receive", true, false},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CPelmoraCtrl> local = MakeControl();
    const std::int32_t begun =
        c.send ? local->BeginSendFile(source, TRANSFER_BLOCK)
               : local->BeginReceiveFile(scratch.File("settle.out"), TRANSFER_BLOCK);
    ASSERT_EQ(begun, RESULT_OK);
    ASSERT_TRUE(PumpUntil([&] { return local->GetActiveTransferCode() == TRANSFER_BLOCK; }, 5s));
    PumpFor(100ms);  // the engine is under way
    const auto started = std::chrono::steady_clock::now();
    if (c.abandonFirst) local->AbandonTransfer();
    local.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 900ms);
    pty.Drain();
  }
  PumpFor(50ms);
  EXPECT_TRUE(log.lines.empty());
}

// The engines' wait for the peer ends as soon as the transfer is broken, on the worker and on
// the host's thread; without a break it lasts its time.
TEST_F(ControlLifecycle, AWaitForThePeerEndsAtTheBreak) {
  ASSERT_EQ(control->BeginReceiveFile(scratch.Path(), TRANSFER_YMODEM), RESULT_OK);
  ASSERT_TRUE(WaitForYModemRequest());
  const auto timeWait = [&](std::uint32_t ms) {
    const auto started = std::chrono::steady_clock::now();
    control->WaitForPeer(ms);
    return std::chrono::steady_clock::now() - started;
  };
  EXPECT_GE(timeWait(40), 40ms) << "a wait without a wake lasts its time";
  std::atomic<bool> waiting{false};
  std::chrono::steady_clock::duration workerTook{};
  std::thread worker([&] {
    waiting = true;
    workerTook = timeWait(20000);
  });
  ASSERT_TRUE(PumpUntil([&] { return waiting.load(); }, 5s));
  PumpFor(50ms);
  control->BreakTransmission();
  worker.join();
  EXPECT_LT(workerTook, 10s) << "the worker's wait ran to its end after the break";
  EXPECT_LT(timeWait(20000), 10s) << "the host thread's wait ran to its end after the break";
  ASSERT_TRUE(PumpUntil([&] { return !log.lines.empty(); }, 5s));
}

#ifndef NDEBUG
// The control's public methods belong to the thread that made it: a debug build stops at a
// call from another thread, naming the method.
TEST(ControlThreadRule, AHostMethodCalledFromAnotherThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct CCase {
    const char* what;
    std::function<void(CPelmoraCtrl&)> call;
    const char* named;
  };
  const CCase cases[] = {
      {"a Begin", [](CPelmoraCtrl& c) { c.BeginReceiveBHT(); }, "BeginReceiveBHT"},
      {"a break", [](CPelmoraCtrl& c) { c.BreakTransmission(); }, "BreakTransmission"},
      {"a property", [](CPelmoraCtrl& c) { c.SetParity(1); }, "SetParity"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          CPelmoraCtrl control;
          std::thread other([&] { c.call(control); });
          other.join();
        },
        std::string(c.named) + " runs on the wrong thread");
  }
}
#endif

}  // namespace
}  // namespace pelmora
