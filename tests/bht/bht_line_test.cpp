// BHT transfers across the paced virtual null-modem: the control on one end, the scripted
// terminal (or a second control) on the other, byte for byte over real pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "bht/bht_wire.h"
#include "bht/buffer_text.h"
#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/bht_terminal.h"
#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "tests/bht/bht_wire_text.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;
using A = CBhtAnswer;
using CEvents = pelmora::testing::CEventRecorder;

std::string Records(int count, int length) {
  std::string data;
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < length; ++i) data.push_back(static_cast<char>((r * 37 + i * 11) & 0xFF));
  }
  return data;
}

class BhtLine : public ::testing::Test {
 protected:
  void SetUp() override {
    CNullModemOptions options;
    options.baudRate = 19200;
    ASSERT_TRUE(modem.Start(options));
    directory = std::filesystem::temp_directory_path() /
                ("pelmora-bht-line-" + std::to_string(::getpid()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    Configure(control, modem.DeviceA());
    if (withTerminal) {
      ASSERT_TRUE(terminalLine.Open(modem.DeviceB()));
    }
  }
  void TearDown() override {
    if (terminal.joinable()) terminal.join();
    std::filesystem::remove_all(directory);
  }

  static void Configure(CPelmoraCtrl& ctrl, const std::string& device) {
    ctrl.ResetState();
    ASSERT_TRUE(ctrl.SetPortDevice(1, device));
    ASSERT_TRUE(ctrl.SetPortNumber(1).Accepted());
    ASSERT_TRUE(ctrl.SetBaudRate(BaudIndexOf(19200)).Accepted());
  }

  std::string PathOf(const std::string& name) const { return (directory / name).string(); }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream(PathOf(name), std::ios::binary) << content;
    return PathOf(name);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Declare(CPelmoraCtrl& ctrl, std::initializer_list<int> sizes) {
    ctrl.ClearBHTFieldsCounter();
    for (int size : sizes) ctrl.AddBHTFieldSize(size);
  }

  // Waits for the one completion event; the watchdog breaks the transfer and fails the test.
  std::string Completion(CPelmoraCtrl& ctrl, CEvents& sink, std::chrono::seconds limit) {
    const int before = sink.events;
    if (!PumpUntil([&] { return sink.events > before || ctrl.GetActiveTransferCode() == 0; },
                   limit)) {
      ADD_FAILURE() << "watchdog: the transfer did not end";
      ctrl.BreakTransmission();
      PumpUntil([&] { return sink.events > before; }, 15s);
    }
    PumpUntil([&] { return sink.events > before; }, 2s);
    return sink.last;
  }

  // The terminal receives on its own thread; done says when the control has finished.
  void TerminalReceives(CBhtReceiveScript script) {
    script.linger = 60s;
    script.limit = 90s;
    terminal = std::thread([this, script] {
      received = ReceiveFile(terminalLine, script, [this] { return stopTerminal.load(); });
    });
  }
  void TerminalSends(CBhtSendScript script) {
    terminal = std::thread([this, script] { sendReport = SendFiles(terminalLine, script); });
  }
  void JoinTerminal() {
    stopTerminal = true;
    if (terminal.joinable()) terminal.join();
  }

  bool withTerminal = true;  // false: device B is left to a second control
  CNullModem modem;
  std::filesystem::path directory;
  CEvents events;
  CPelmoraCtrl control{&events};
  CBhtDeviceLine terminalLine;
  std::thread terminal;
  std::atomic<bool> stopTerminal{false};
  CBhtReceivedFile received;
  CBhtSendReport sendReport;
};

CBhtSendFile File(const std::string& name, std::vector<int> sizes,
                  std::vector<std::string> records) {
  CBhtSendFile file;
  file.name = name;
  file.fieldSizes = std::move(sizes);
  file.records = std::move(records);
  return file;
}

// --- the control sends, the terminal receives ---

TEST_F(BhtLine, SendArrivesByteForByte) {
  Declare(control, {10, 5});
  const std::string data = Records(20, 15);
  ASSERT_TRUE(control.SetTransmissionName("stock").Accepted());
  CBhtReceiveScript script;
  script.frameAnswers[0] = {A::NAK};  // the heading once more
  script.frameAnswers[7] = {A::NAK};  // and record 7
  TerminalReceives(script);
  ASSERT_EQ(control.BeginSendFile(WriteFile("stock.dat", data), TRANSFER_BHT), 0);
  EXPECT_EQ(Completion(control, events, 60s), "sent 1018");
  JoinTerminal();
  EXPECT_EQ(received.heading, CBhtFrames::Heading("STOCK", 20, {10, 5}));
  std::string got;
  for (const auto& record : received.records) got += record;
  EXPECT_EQ(got, data);
  EXPECT_EQ(received.badFrames, 0);
  EXPECT_EQ(received.eots, 1);
}

TEST_F(BhtLine, SendOutcomesAgainstAnUncooperativeTerminal) {
  struct Case {
    const char* what;
    std::function<void(CBhtReceiveScript&)> script;
    const char* event;
    int terminalEots;  // EOTs that reached the terminal
  };
  const Case cases[] = {
      {"10 NAKed ENQs", [](CBhtReceiveScript& s) { s.enqAnswers.assign(12, A::NAK); }, "error 147",
       1},
      {"11 NAKs of one record", [](CBhtReceiveScript& s) { s.frameAnswers[2].assign(11, A::NAK); },
       "error 147", 1},
      {"EOT instead of an answer", [](CBhtReceiveScript& s) { s.frameAnswers[1] = {A::EOT}; },
       "error 41", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Declare(control, {4});
    CBhtReceiveScript script;
    c.script(script);
    stopTerminal = false;
    TerminalReceives(script);
    ASSERT_EQ(control.BeginSendFile(WriteFile("f", Records(3, 4)), TRANSFER_BHT), 0);
    EXPECT_EQ(Completion(control, events, 60s), c.event);
    platform::Sleep(300);  // a last EOT on its way
    JoinTerminal();
    EXPECT_EQ(received.eots, c.terminalEots);
  }
}

TEST_F(BhtLine, SilentTerminalAndBreak) {
  Declare(control, {4});
  CBhtReceiveScript script;
  script.enqAnswers.assign(50, A::SILENCE);
  TerminalReceives(script);
  ASSERT_EQ(control.BeginSendFile(WriteFile("f", Records(3, 4)), TRANSFER_BHT), 0);
  PumpUntil([] { return false; }, 4s);  // ENQ at once and after 3.1 s
  control.BreakTransmission();
  EXPECT_EQ(Completion(control, events, 10s), "error 50");
  platform::Sleep(300);
  JoinTerminal();
  EXPECT_EQ(received.trace, "\x05\x05\x04");
}

TEST_F(BhtLine, BufferSendDecodesTheText) {
  Declare(control, {3, 3});
  const std::string data = std::string(
      "\x00\x01\x02\x03\x04\x05"
      "abcdef",
      12);
  ASSERT_TRUE(control.SetBHTBuffer(EncodeBufferText(data)).Accepted());
  TerminalReceives({});
  ASSERT_EQ(control.BeginSendBHT(), 0);
  EXPECT_EQ(Completion(control, events, 30s), "sent 1018");
  JoinTerminal();
  ASSERT_EQ(received.records.size(), 2u);
  EXPECT_EQ(received.records[0] + received.records[1], data);
}

// --- the terminal sends, the control receives ---

const std::vector<std::string> STOCK = {"0123456789ABCDE", "FGHIJKLMNOPQRST",
                                        std::string("\x02\x03\x04\x05\x06\x15\x00xyzxyzxyz", 15)};

TEST_F(BhtLine, ReceiveWithBadBccAndNoise) {
  const std::string path = PathOf("in.dat");
  ASSERT_EQ(control.BeginReceiveFile(path, TRANSFER_BHT), 0);
  platform::Sleep(200);  // the port is open
  CBhtSendFile file = File("STOCK", {10, 5}, STOCK);
  file.corruptOnce = {2};
  file.noiseBefore[1] = "\x7f";
  file.noiseBefore[3] = std::string("\x00\x00", 2);
  TerminalSends({{file}});
  EXPECT_EQ(Completion(control, events, 30s), "received 1018");
  JoinTerminal();
  EXPECT_EQ(sendReport.failure, "");
  EXPECT_EQ(sendReport.naks, 1);
  EXPECT_EQ(ReadFile(path), STOCK[0] + STOCK[1] + STOCK[2]);
}

// Through the null-modem, the terminal loses a record, cuts one short, or loses the ACK of
// one; after its silence it asks with ENQ. The file arrives exact, each record once.
TEST_F(BhtLine, ReceiveWithALostRecordACutRecordAndALostAck) {
  const std::string path = PathOf("in.dat");
  ASSERT_EQ(control.BeginReceiveFile(path, TRANSFER_BHT), 0);
  platform::Sleep(200);  // the port is open
  CBhtSendFile file = File("STOCK", {10, 5}, STOCK);
  file.lostOnce = {1};
  file.truncateOnce = {2};
  file.ackLostOnce = {3};
  CBhtSendScript script{{file}};
  script.answerWait = 2s;
  TerminalSends(script);
  EXPECT_EQ(Completion(control, events, 40s), "received 1018");
  JoinTerminal();
  EXPECT_EQ(sendReport.failure, "");
  EXPECT_EQ(sendReport.queries, 3);
  EXPECT_EQ(sendReport.filesCompleted, 1);
  EXPECT_EQ(ReadFile(path), STOCK[0] + STOCK[1] + STOCK[2]);
}

// The control sends; the terminal stays silent once after a record and answers the ENQ that
// follows with NAK (it did not get the record): the record goes again and arrives once.
TEST_F(BhtLine, SendRepeatsARecordWhenTheTerminalAnswersItsEnqWithNak) {
  Declare(control, {10, 5});
  const std::string data = Records(4, 15);
  ASSERT_TRUE(control.SetTransmissionName("stock").Accepted());
  CBhtReceiveScript script;
  script.frameAnswers[2] = {A::SILENCE};
  script.queryAnswer = A::NAK;
  TerminalReceives(script);
  ASSERT_EQ(control.BeginSendFile(WriteFile("stock.dat", data), TRANSFER_BHT), 0);
  EXPECT_EQ(Completion(control, events, 60s), "sent 1018");
  JoinTerminal();
  std::string got;
  for (const auto& record : received.records) got += record;
  EXPECT_EQ(got, data);
  EXPECT_EQ(received.queries, 1);
}

// An EOT right behind the last record (41) is a matter of one arrival holding both: over a
// paced line the event thread may deliver the EOT on its own, so that case is tested where the
// arrivals are exact, in bht_receive_test.

TEST_F(BhtLine, BufferReceiveOfACountFileAndTwoDataFiles) {
  ASSERT_EQ(control.BeginReceiveBHT(), 0);
  platform::Sleep(200);
  TerminalSends({{File("COUNT", {5}, {"00003"}), File("DATA", {4}, {"r1r1", "r2r2"}),
                  File("DATA", {4}, {"r3r3"})}});
  EXPECT_EQ(Completion(control, events, 30s), "received 2099");
  JoinTerminal();
  EXPECT_EQ(sendReport.filesCompleted, 3);
  EXPECT_EQ(control.GetBHTBuffer(), "r1r1r2r2r3r3");
}

// A receive waiting for a silent terminal sleeps in long passes; what ends it ends the pass it
// comes in: the terminal's EOT (41) and a break (50, nothing sent). Each comes 1.5 s after the
// Begin, half a pass away from where a pass that nothing ended would look again.
TEST_F(BhtLine, ASilentReceiveEndsAtOnceOnTheTerminalsEotAndOnABreak) {
  struct CCase {
    const char* name;
    bool terminalEot;  // else a break
    const char* event;
  };
  const CCase cases[] = {{"the terminal's EOT", true, "error 41"}, {"a break", false, "error 50"}};
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(control.BeginReceiveFile(PathOf("in.dat"), TRANSFER_BHT), 0);
    PumpUntil([] { return false; }, 1500ms);
    const auto at = std::chrono::steady_clock::now();
    if (c.terminalEot) {
      terminalLine.Write(Wire(bht::EOT));
    } else {
      control.BreakTransmission();
    }
    EXPECT_EQ(Completion(control, events, 10s), c.event);
    const auto took = std::chrono::steady_clock::now() - at;
    EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_EQ(terminalLine.Read(200ms), "");  // no answer to either
  }
}

TEST_F(BhtLine, DestinationThatCannotBeCreated) {
  ASSERT_EQ(control.BeginReceiveFile(PathOf("no/such/dir/f"), TRANSFER_BHT), 0);
  EXPECT_EQ(Completion(control, events, 10s), "error 44");
}

TEST_F(BhtLine, WriteFailureIsAcknowledgedThenEnded) {
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = previous;
  limit.rlim_cur = 20;  // the second record cannot be written
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const std::string path = PathOf("in.dat");
  ASSERT_EQ(control.BeginReceiveFile(path, TRANSFER_BHT), 0);
  platform::Sleep(200);
  TerminalSends({{File("STOCK", {10, 5}, STOCK)}});
  const std::string event = Completion(control, events, 30s);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(event, "error 45");
  JoinTerminal();
  EXPECT_TRUE(sendReport.receiverEnded);    // ACK, then the receiver's EOT
  EXPECT_TRUE(sendReport.eotAcknowledged);  // our EOT in answer was taken
}

// --- our send to our receive ---

class BhtLinePair : public BhtLine {
 protected:
  BhtLinePair() { withTerminal = false; }
  void SetUp() override {
    BhtLine::SetUp();
    Configure(receiver, modem.DeviceB());
  }
  CEvents receiverEvents;
  CPelmoraCtrl receiver{&receiverEvents};
};

TEST_F(BhtLinePair, ThousandRecordsArriveByteExact) {
  Declare(control, {10, 5});
  const std::string data = Records(1000, 15);
  ASSERT_TRUE(control.SetTransmissionName("bulk").Accepted());
  const std::string path = PathOf("out.dat");
  ASSERT_EQ(receiver.BeginReceiveFile(path, TRANSFER_BHT), 0);
  platform::Sleep(200);
  ASSERT_EQ(control.BeginSendFile(WriteFile("in.dat", data), TRANSFER_BHT), 0);
  const int sendsBefore = events.events;
  EXPECT_EQ(Completion(receiver, receiverEvents, 240s), "received 1018");
  PumpUntil([&] { return events.events > sendsBefore; }, 10s);
  EXPECT_EQ(events.last, "sent 1018");
  EXPECT_EQ(ReadFile(path), data);
}

TEST_F(BhtLinePair, BufferSendsIntoABufferReceive) {
  const std::string first = Records(40, 6);
  const std::string second = Records(20, 6).substr(3 * 6);
  ASSERT_EQ(receiver.BeginReceiveBHT(), 0);
  platform::Sleep(200);
  struct Part {
    std::string bytes;
    std::vector<int> sizes;
  };
  const Part parts[] = {{"00057", {5}}, {first, {6}}, {second, {6}}};  // 40 + 17 records
  for (const Part& part : parts) {
    control.ClearBHTFieldsCounter();
    for (int size : part.sizes) control.AddBHTFieldSize(size);
    ASSERT_TRUE(control.SetBHTBuffer(EncodeBufferText(part.bytes)).Accepted());
    ASSERT_EQ(control.BeginSendBHT(), 0);
    EXPECT_EQ(Completion(control, events, 60s), "sent 1018");
  }
  EXPECT_EQ(Completion(receiver, receiverEvents, 30s), "received 2099");
  EXPECT_EQ(receiver.GetBHTBuffer(), first + second);
}

}  // namespace
}  // namespace pelmora::testing
