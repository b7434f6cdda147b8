// The control's transfer lifecycle on a real pseudo-terminal: requests, the busy rule, the one
// completion event, breaks, window destruction and the host services' timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/control_line_end.h"
#include "testing/pty_pair.h"
#include "testing/scratch_dir.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::CScratchDir;
using pelmora::testing::PumpUntil;
using CEventLog = pelmora::testing::CEventRecorder;

// Pumps for a while, so that a late (wrong) event would show.
void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

using CPty = pelmora::testing::CPtyPair;

// Port 1 is the pseudo-terminal whose far end is read through pty.Drain; port 2 names a device
// that does not exist. Tests that select no port run on port 1. Transfer events reach the log
// while the test's thread pumps, so a test must pump before it looks for one. The control holds a
// pointer to the log and is declared after it, so that it is destroyed first.
class ControlTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path.empty());
    control.ResetState();
    ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    ASSERT_TRUE(control.SetPortDevice(1, pty.path));
    ASSERT_TRUE(control.SetPortDevice(2, "/nonexistent/tty"));
  }
  // Counts the lines since the last clear: a test that does not clear waits for 1, then 2, then 3.
  // More than count also satisfies it, so tests compare the whole log afterwards.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds limit = 10s) {
    return PumpUntil([&] { return log.lines.size() >= count; }, limit);
  }
  std::string Scratch(const std::string& name) const { return scratch.File(name); }
  CScratchDir scratch{"control"};
  CPty pty;
  CEventLog log;
  CPelmoraCtrl control{&log};
};

TEST_F(ControlTransfer, AnAbsentPortEndsWith43ForEveryCodeAndDirection) {
  control.SetPortNumber(2);
  // On a port that opens, code 7 ends with 100. Here it ends with 43, which shows that the port is
  // opened before the code is looked at. Five codes in two directions make ten transfers.
  const std::int32_t codes[] = {TRANSFER_YMODEM, TRANSFER_BLOCK, TRANSFER_BHT, 7, 2099};
  for (std::int32_t code : codes) {
    for (bool send : {true, false}) {
      log.lines.clear();
      const std::int32_t begun =
          send ? control.BeginSendFile("x", code) : control.BeginReceiveFile("x", code);
      ASSERT_EQ(begun, RESULT_OK);
      ASSERT_TRUE(WaitForEvents(1));
      PumpFor(50ms);
      EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 43"}) << code;
    }
  }
}

TEST_F(ControlTransfer, ACodeWithoutAHandlerEndsWith100AfterOpeningThePort) {
  ASSERT_EQ(control.BeginSendFile("x", 7), RESULT_OK);
  ASSERT_EQ(control.BeginSendFile("x", 7), RESULT_BUSY) << "a second request while starting";
  ASSERT_TRUE(WaitForEvents(1));
  ASSERT_EQ(control.BeginSendFile("x", TRANSFER_BHT_BUFFER), RESULT_OK);
  ASSERT_TRUE(WaitForEvents(2));
  ASSERT_EQ(control.BeginReceiveFile("x", 7), RESULT_OK);
  ASSERT_TRUE(WaitForEvents(3));
  PumpFor(50ms);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"OnErrorTransmission 100", "OnErrorTransmission 100",
                                      "OnErrorTransmission 100"}));
  EXPECT_EQ(control.GetActiveTransferCode(), 0);
}

TEST_F(ControlTransfer, ABeginFromInsideTheCompletionEventIsAccepted) {
  std::vector<std::int32_t> begunInside;
  // The control must be free again before the event fires, or the request made here would return
  // busy. The first event starts the second transfer and the second event the third; at the third
  // event begunInside already holds two results, so nothing more is started and three requests
  // give three events.
  log.onEvent = [&](const std::string&) {
    if (begunInside.size() < 2) begunInside.push_back(control.BeginSendFile("x", 7));
  };
  ASSERT_EQ(control.BeginSendFile("x", 7), RESULT_OK);
  ASSERT_TRUE(WaitForEvents(3));
  EXPECT_EQ(begunInside, (std::vector<std::int32_t>{0, 0}));
  PumpFor(50ms);
  EXPECT_EQ(log.lines.size(), 3u) << "exactly one event per accepted request";
}

TEST_F(ControlTransfer, BreakWhileIdleDoesNothingAndAnIdleArrivalFiresOnCommEvent) {
  control.BreakTransmission();
  PumpFor(50ms);
  EXPECT_TRUE(log.lines.empty());
  platform::SendWindowMessage(control.GetWindowHandle(), WM_BYTES_ARRIVED, 1, 0);
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnCommEvent 1 0"});
}

TEST_F(ControlTransfer, BreakDuringAYModemReceiveEndsWith50AfterTwoCans) {
  const std::string directory = Scratch("incoming");
  std::filesystem::create_directories(directory);
  ASSERT_EQ(control.BeginReceiveFile(directory, TRANSFER_YMODEM), RESULT_OK);
  std::string line;
  // The C proves that the engine has reached its handshake, so the break meets a running transfer
  // and not a starting one. Drain hands over what has arrived so far, so the pieces are collected
  // in line, which is searched again below for the CAN bytes.
  ASSERT_TRUE(PumpUntil(
      [&] {
        line += pty.Drain();
        return line.find('C') != std::string::npos;
      },
      5s))
      << "the receiver asks for the batch with C";
  // These calls must come before the break, because they are refused only while a transfer is
  // active; an accepted AddYModemFile returns 0.
  EXPECT_EQ(control.GetYModemFile(0), "") << "the list is busy";
  EXPECT_EQ(control.AddYModemFile("x"), -1);
  EXPECT_EQ(control.GetBHTBuffer(), "");
  control.BreakTransmission();
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 50"});
  line += pty.Drain();
  EXPECT_NE(line.find("\x18\x18"), std::string::npos) << "two CAN bytes after the abort";
}

// A break that arrives while the worker is still starting (before the engine has begun and
// cleared its abort flag) must still end the transfer.
TEST_F(ControlTransfer, ABreakRightAfterTheBeginEndsEveryTransferWith50) {
  const std::string directory = Scratch("incoming-early");
  std::filesystem::create_directories(directory);
  const std::string source = Scratch("early.bin");
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    std::fputs("payload", f);
    std::fclose(f);
  }
  struct CCase {
    const char* what;
    std::function<std::int32_t()> begin;
  };
  const CCase cases[] = {
      {"ymodem send", [&] { return control.BeginSendFile(source, TRANSFER_YMODEM); }},
      {"ymodem receive", [&] { return control.BeginReceiveFile(directory, TRANSFER_YMODEM); }},
      {"block send", [&] { return control.BeginSendFile(source, TRANSFER_BLOCK); }},
      {"block receive",
       [&] { return control.BeginReceiveFile(Scratch("early.out"), TRANSFER_BLOCK); }},
      {"bht receive", [&] { return control.BeginReceiveFile(Scratch("early.bht"), TRANSFER_BHT); }},
      {"bht buffer receive", [&] { return control.BeginReceiveBHT(); }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    ASSERT_EQ(c.begin(), RESULT_OK);
    // Nothing is pumped or waited for between the begin and the break, so the worker may be at any
    // point of its start. A break that got lost would leave the transfer waiting for a peer that
    // never answers.
    control.BreakTransmission();
    ASSERT_TRUE(WaitForEvents(1, 20s)) << "the transfer did not end";
    EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 50"});
    pty.Drain();
  }
}

TEST_F(ControlTransfer, DestroyingTheWindowDuringATransferFiresNoEvent) {
  const std::string directory = Scratch("incoming-destroy");
  std::filesystem::create_directories(directory);
  ASSERT_EQ(control.BeginReceiveFile(directory, TRANSFER_YMODEM), RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return pty.Drain().find('C') != std::string::npos; }, 5s));
  const auto started = std::chrono::steady_clock::now();
  // The call itself pumps for about 550 ms, and the check allows 50 ms less. The longer pumping
  // afterwards gives a worker that ends later still the time to report, which it must not do,
  // neither during the call nor after it.
  control.DestroyWindow();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 500ms) << "pumps for 55 x 10 ms";
  PumpFor(1500ms);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ControlTransfer, AnAbandonedTransferReportsNothingAndTheNextOneReportsAsUsual) {
  const std::string directory = Scratch("incoming-abandon");
  std::filesystem::create_directories(directory);
  ASSERT_EQ(control.BeginReceiveFile(directory, TRANSFER_YMODEM), RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return pty.Drain().find('C') != std::string::npos; }, 5s));
  // Unlike a break, this frees the control without an event: the active code is 0 and the next
  // request is accepted. The abandoned worker may still be ending at that time, and its completion
  // must not be taken for the next transfer's. Code 7 ends with 100, so a line with 43 or 50 would
  // give a mix-up away.
  control.AbandonTransfer();
  PumpFor(1000ms);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(control.GetActiveTransferCode(), 0);
  ASSERT_EQ(control.BeginSendFile("x", 7), RESULT_OK);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 100"});
}

TEST_F(ControlTransfer, TheTimeoutFiresOnceWhilePumpingAndNeverAfterAStop) {
  control.StartTimeout(150);
  EXPECT_TRUE(control.IsTimeoutRunning());
  platform::Sleep(250);
  EXPECT_TRUE(control.IsTimeoutRunning()) << "fires only while the thread pumps";
  ASSERT_TRUE(PumpUntil([&] { return !control.IsTimeoutRunning(); }, 2s));

  control.StartTimeout(100);
  control.StopTimeout();
  EXPECT_FALSE(control.IsTimeoutRunning());
  PumpFor(250ms);
  EXPECT_FALSE(control.IsTimeoutRunning());

  // A restart starts the full interval again.
  control.StartTimeout(300);
  PumpFor(200ms);
  // The first start was due at 300 ms. The restart at 200 ms moves that to 500 ms, so at the
  // check, at about 400 ms, the old time has passed and the timeout must still be running.
  control.StartTimeout(300);
  PumpFor(200ms);
  EXPECT_TRUE(control.IsTimeoutRunning());
  ASSERT_TRUE(PumpUntil([&] { return !control.IsTimeoutRunning(); }, 2s));
}

TEST_F(ControlTransfer, TheStopTimeoutFromAnotherThreadMeansItNeverFires) {
  control.StartTimeout(80);
  std::thread stopper([&] { control.StopTimeout(); });
  stopper.join();
  PumpFor(200ms);
  EXPECT_FALSE(control.IsTimeoutRunning());
}

// Mistakes that only the peer would otherwise hear of are reported at once by event, and the
// peer hears nothing: not even the cancel of a transfer that never began (YModem's are checked
// before its engine runs; the other protocols open their files before their first byte). (On a port
// that is not there the same requests end with 43, as every request does.)
TEST_F(ControlTransfer, MistakesFoundBeforeTheLineOpensSendNoByte) {
  const std::string file = Scratch("a.txt");
  const std::string longName = Scratch("thirteen_.txt");  // 13 bytes
  std::ofstream(file) << "data";
  std::ofstream(longName) << "data";
  struct CCase {
    const char* what;
    bool send;
    std::string path;
    std::vector<std::string> batch;
    const char* event;
    std::int32_t code = TRANSFER_YMODEM;
    // The block protocol lets the line settle for a second before its port closes.
    std::chrono::milliseconds bound = 1s;
  };
  // An empty path makes a YModem send take its files from the list, which the loop fills from
  // batch. In the case of the long name beside a missing file the missing one comes first, yet the
  // result is 48 and not 44: the names of the whole list are checked before a file is looked for.
  // Changing that order changes which mistake is reported.
  const CCase cases[] = {
      {"a missing file to send", true, Scratch("missing.txt"), {}, "OnErrorTransmission 44"},
      {"a missing file in the list",
       true,
       "",
       {file, Scratch("gone.txt")},
       "OnErrorTransmission 44"},
      {"an empty list", true, "", {}, "OnErrorTransmission 44"},
      {"a name over 12 bytes", true, longName, {}, "OnErrorTransmission 48"},
      {"a long name beside a missing file",
       true,
       "",
       {Scratch("gone.txt"), longName},
       "OnErrorTransmission 48"},
      {"a missing receive folder",
       false,
       Scratch("no-such-folder") + "/",
       {},
       "OnErrorTransmission 44"},
      {"a receive folder that is a file", false, file, {}, "OnErrorTransmission 44"},
      // The other protocols open their files before their first byte as well.
      {"bht: a missing file to send",
       true,
       Scratch("missing.txt"),
       {},
       "OnErrorTransmission 44",
       TRANSFER_BHT},
      {"block: a missing file to send",
       true,
       Scratch("missing.txt"),
       {},
       "OnErrorTransmission 44",
       TRANSFER_BLOCK,
       2s},
      {"bht: a receive into a missing folder",
       false,
       Scratch("no-such-folder/in.txt"),
       {},
       "OnErrorTransmission 44",
       TRANSFER_BHT},
      {"block: a receive into a missing folder",
       false,
       Scratch("no-such-folder/in.txt"),
       {},
       "OnErrorTransmission 44",
       TRANSFER_BLOCK,
       2s},
  };
  control.ClearBHTFieldsCounter();
  control.AddBHTFieldSize(4);
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    control.ClearYModemFiles();
    for (const std::string& entry : c.batch) ASSERT_EQ(control.AddYModemFile(entry), 0);
    // Bytes left from an earlier case would be blamed on this request, so the line is emptied
    // before it begins.
    pty.Drain();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(
        c.send ? control.BeginSendFile(c.path, c.code) : control.BeginReceiveFile(c.path, c.code),
        RESULT_OK);
    ASSERT_TRUE(WaitForEvents(1, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, c.bound) << "not at once";
    PumpFor(200ms);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.event});
    EXPECT_EQ(pty.Drain(), "") << "bytes reached the peer";
  }
  // A request without a mistake passes: the sender waits for its receiver until the break.
  ASSERT_EQ(control.BeginSendFile(file, TRANSFER_YMODEM), RESULT_OK);
  PumpFor(100ms);
  control.BreakTransmission();
  // The event can arrive only through pumping, so this removes nothing of the break's. Had the
  // transfer ended by itself within the 100 ms, its line would go here, the break would find the
  // control idle, and the wait below would fail.
  log.lines.clear();
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 50"});
}

// Each control has its own timeout (the BHT receive's closing waits): another control's
// start, stop or expiry leaves it as it was.
TEST_F(ControlTransfer, AnotherControlsTimeoutLeavesThisOneAlone) {
  struct CCase {
    const char* what;
    std::function<void(CPelmoraCtrl&)> other;  // what the other control does meanwhile
  };
  const CCase cases[] = {
      {"the other stops its timeout", [](CPelmoraCtrl& c) { c.StopTimeout(); }},
      {"the other stops it from its worker",
       [](CPelmoraCtrl& c) { std::thread([&] { c.StopTimeout(); }).join(); }},
      {"the other starts a long one", [](CPelmoraCtrl& c) { c.StartTimeout(60000); }},
      {"the other's short one fires",
       [](CPelmoraCtrl& c) {
         c.StartTimeout(20);
         PumpUntil([&] { return !c.IsTimeoutRunning(); }, 2s);
       }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    CPelmoraCtrl other;
    // The 60 s are far beyond the 3 s that the wait below allows, so the test fails if this
    // control takes over the other's time.
    other.StartTimeout(60000);
    const auto started = std::chrono::steady_clock::now();
    control.StartTimeout(400);
    c.other(other);
    EXPECT_TRUE(control.IsTimeoutRunning());
    PumpFor(100ms);
    EXPECT_TRUE(control.IsTimeoutRunning()) << "ended before its time";
    ASSERT_TRUE(PumpUntil([&] { return !control.IsTimeoutRunning(); }, 3s))
        << "did not end at its time";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    other.StopTimeout();
  }
}

// A completion the window's queue refuses (its quota of posted messages is taken) still
// reports the transfer once the host pumps again.
TEST_F(ControlTransfer, ACompletionRefusedByAFullQueueStillFiresItsEvent) {
  constexpr std::uint32_t IGNORED = platform::FIRST_USER_MESSAGE + 99;
  std::size_t queued = 0;
  // Posts until the queue refuses, so that the worker's completion finds no room. The bound turns
  // a queue without a limit into a failure instead of an endless loop.
  while (platform::PostWindowMessage(control.GetWindowHandle(), IGNORED, 0, 0)) {
    ASSERT_LT(++queued, 1000000u) << "the queue has no quota";
  }
  control.SetPortNumber(2);  // absent: the worker ends at once with 43
  ASSERT_EQ(control.BeginSendFile("x", 7), RESULT_OK);
  const auto idle = [&] { return control.GetActiveTransferCode() == 0; };
  // This waits with Sleep because pumping would empty the queue and make room for the completion.
  // The active code goes back to 0 without a message being handled, so it can be watched from
  // here; the post may come after that, hence the extra 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!idle() && std::chrono::steady_clock::now() < deadline) platform::Sleep(5);
  ASSERT_TRUE(idle());
  platform::Sleep(50);  // the worker's post meets the full queue
  ASSERT_TRUE(WaitForEvents(1));
  PumpFor(50ms);
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 43"});
}

TEST_F(ControlTransfer, BhtDataServicesCopyWithinTheData) {
  // Thirty bytes read in twenties give 20, then the 10 that are left, then 0, with the position at
  // 30. From position 25 there are 5 left. The value returned is the number of bytes copied, so
  // the rest of the buffer must not be taken for data.
  control.SetBhtData(std::string(30, 'x'));
  control.SetBhtDataPosition(0);
  std::uint8_t buffer[20];
  EXPECT_EQ(control.ReadBhtData(buffer, 20), 20);
  EXPECT_EQ(control.ReadBhtData(buffer, 20), 10);
  EXPECT_EQ(control.ReadBhtData(buffer, 20), 0);
  EXPECT_EQ(control.GetBhtDataPosition(), 30);
  control.SetBhtDataPosition(25);
  EXPECT_EQ(control.ReadBhtData(buffer, 20), 5);
  EXPECT_EQ(control.ReadBhtData(buffer, 0), 0);
  control.ClearBhtData();
  control.AppendBhtData(std::string(20, 'r'), 20);
  EXPECT_EQ(control.GetBhtDataPosition(), 20);
}

}  // namespace
}  // namespace pelmora
