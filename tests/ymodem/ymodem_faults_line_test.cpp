// YModem under the faults of issue-grade reports, across real lines: lrzsz's sb and rb and our
// own control on the paced null-modem and on a line that flips one chosen bit; a scripted sender
// for block 0 with 1024 data bytes. A file that a side reports as complete must be the file
// sent; otherwise both sides end with a result code. Every wait is bounded.
#include <sys/stat.h>

#include "testing/pty_endpoint.h"
#include "testing/ymodem_flip_line.h"
#include "tests/ymodem/peer_blocks.h"
#include "tests/ymodem/ymodem_line_support.h"

namespace pelmora::testing {
namespace {

constexpr std::uint8_t CPM_EOF = 0x1A;  // sb's padding of a last 128-byte block

// Runs on the test thread: pumps until done() or the limit; then breaks our end if it still runs.
bool PumpOrBreak(const std::function<bool()>& done, std::chrono::seconds limit, CLineEnd& end) {
  if (PumpUntil(done, limit)) return true;
  ADD_FAILURE() << "the transfer did not end within " << limit.count() << " s; breaking it";
  if (!end.outcome.Done()) end.control.BreakTransmission();
  PumpUntil([&] { return end.outcome.Done(); }, 10s);
  return false;
}

// The names in a directory.
std::vector<std::string> NamesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class YModemFaultsLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("sb") || !HaveProgram("rb")) GTEST_SKIP() << "lrzsz is not installed";
  }

  void StartModem() {
    CNullModemOptions options;
    options.baudRate = 115200;
    ASSERT_TRUE(modem.Start(options));
  }

  // sb in scratch's "out" sending names to our receive into "in"; returns our result.
  struct CSbRun {
    int ours = -1;
    int sb = -1;
  };
  CSbRun SbToOurs(const CScratch& scratch, const std::string& deviceOurs,
                  const std::string& deviceSb, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds startDelay = 0ms) {
    CLineEnd receiver(deviceOurs);
    EXPECT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    PumpUntil([] { return false; }, startDelay);
    CChildProcess sb(scratch.Out().string(), deviceSb, arguments,
                     (scratch.root / "sb.log").string());
    EXPECT_TRUE(sb.Started());
    PumpOrBreak([&] { return receiver.outcome.Done() && sb.Exited(); }, 120s, receiver);
    return {receiver.outcome.result, sb.exitStatus};
  }

  CNullModem modem;
};

// Long names as sb sends them, always in a 128-byte block 0 that it cuts to fit: names of up to
// 122 characters keep their size and arrive exact; longer ones lose their size text (or part of
// it) and arrive whole, as files of unknown size, padded to the block; never cut short.
TEST_F(YModemFaultsLine, SbLongNamesArriveWhole) {
  StartModem();
  for (std::size_t length : {120u, 121u, 122u, 123u, 124u, 125u, 126u, 150u, 200u}) {
    SCOPED_TRACE(length);
    CScratch scratch("long");
    const std::string name(length, 'n');
    const Bytes content = RandomBytes(5000, static_cast<unsigned>(length));
    WriteBytes(scratch.Out() / name, content);
    CSbRun run = SbToOurs(scratch, modem.DeviceA(), modem.DeviceB(), {"sb", name});
    EXPECT_EQ(run.ours, RESULT_OK);
    EXPECT_EQ(run.sb, 0);
    std::vector<std::string> names = NamesIn(scratch.In());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(name.compare(0, names[0].size(), names[0]), 0) << "arrived as " << names[0];
    Bytes got = ReadBytes(scratch.In() / names[0]);
    if (length <= 122) {
      EXPECT_TRUE(got == content) << "size " << got.size();
    } else {
      ASSERT_GE(got.size(), content.size());
      EXPECT_LT(got.size(), content.size() + 128);
      EXPECT_TRUE(Bytes(got.begin(), got.begin() + 5000) == content);
      for (std::size_t i = content.size(); i < got.size(); ++i) ASSERT_EQ(got[i], CPM_EOF) << i;
    }
  }
}

// sb sending two files with the same last component: both arrive, the later one stays.
TEST_F(YModemFaultsLine, SbSameLastComponentTwice) {
  StartModem();
  CScratch scratch("same");
  std::filesystem::create_directories(scratch.Out() / "d1");
  std::filesystem::create_directories(scratch.Out() / "d2");
  WriteBytes(scratch.Out() / "d1" / "a.txt", RandomBytes(3000, 1));
  const Bytes later = RandomBytes(2000, 2);
  WriteBytes(scratch.Out() / "d2" / "a.txt", later);
  CLineEnd receiver(modem.DeviceA());
  ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
  CChildProcess sb(scratch.Out().string(), modem.DeviceB(), {"sb", "d1/a.txt", "d2/a.txt"},
                   (scratch.root / "sb.log").string());
  PumpOrBreak([&] { return receiver.outcome.Done() && sb.Exited(); }, 60s, receiver);
  EXPECT_EQ(receiver.outcome.result, RESULT_OK);
  EXPECT_EQ(sb.exitStatus, 0);
  EXPECT_EQ(receiver.control.GetCountYModemFiles(), 2);
  EXPECT_TRUE(ReadBytes(scratch.In() / "a.txt") == later);
}

// sb -k meeting more than one prompt while its block 0 is on the way (the line stalls for half
// a second before the first byte each way): it sends block 0 more than once; the exchange stays
// in step and the file arrives exact.
TEST_F(YModemFaultsLine, SbLongBlocksAfterQueuedPrompts) {
  CNullModemOptions options;
  options.baudRate = 115200;
  options.stallOffset = 0;
  options.stallMilliseconds = 500;
  ASSERT_TRUE(modem.Start(options));
  CScratch scratch("queued");
  const Bytes content = RandomBytes(20000, 3);
  WriteBytes(scratch.Out() / "Q.BIN", content);
  CSbRun run = SbToOurs(scratch, modem.DeviceA(), modem.DeviceB(), {"sb", "-k", "Q.BIN"}, 700ms);
  EXPECT_EQ(run.ours, RESULT_OK);
  EXPECT_EQ(run.sb, 0);
  EXPECT_TRUE(ReadBytes(scratch.In() / "Q.BIN") == content);
}

// One flipped bit from sb: the complement byte of block 1, the lead byte of block 0, the lead
// byte of block 2 (whose data holds two CAN bytes). The file arrives exact, or both sides end
// with an error; never a success with another file.
TEST_F(YModemFaultsLine, SbOneBitFlips) {
  struct CCase {
    const char* label;
    CYModemFlip flip;
  };
  // sb (on device B, so its bytes go from B to A) without -k: block 0 at 0..132, block n at
  // 133 * n ...
  const CCase cases[] = {
      {"complement of block 1", {false, 133 + 2, 0x01}},
      {"number of block 1", {false, 133 + 1, 0x04}},
      {"lead byte of block 0", {false, 0, 0x01}},
      {"lead byte of block 2", {false, 2 * 133, 0x01}},
      {"lead byte of block 2 becomes CAN", {false, 2 * 133, 0x19}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    CYModemFlipLine line;
    ASSERT_TRUE(line.Start({c.flip}));
    CScratch scratch("flip");
    Bytes content = RandomBytes(5000, 4);
    content[128] = content[129] = 0x18;  // the first data bytes of block 2
    WriteBytes(scratch.Out() / "F.BIN", content);
    // sb first, so that it meets one C only and the offsets hold.
    CChildProcess sb(scratch.Out().string(), line.DeviceB(), {"sb", "F.BIN"},
                     (scratch.root / "sb.log").string());
    PumpUntil([] { return false; }, 300ms);
    CLineEnd receiver(line.DeviceA());
    ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    PumpOrBreak([&] { return receiver.outcome.Done() && sb.Exited(); }, 120s, receiver);
    EXPECT_GT(line.BytesBtoA(), static_cast<std::uint64_t>(c.flip.offset));
    if (receiver.outcome.result == RESULT_OK || sb.exitStatus == 0) {
      EXPECT_EQ(receiver.outcome.result, RESULT_OK);
      EXPECT_EQ(sb.exitStatus, 0);
      EXPECT_TRUE(ReadBytes(scratch.In() / "F.BIN") == content);
    }
    EXPECT_EQ(receiver.outcome.result, RESULT_OK) << "expected to recover from one bit";
  }
}

// One flipped bit on the way from our send to rb: block 0's lead byte or complement, the first
// data block's lead byte or complement (rb asks again with a lone C, or NAK).
TEST_F(YModemFaultsLine, OursToRbOneBitFlips) {
  struct CCase {
    const char* label;
    CYModemFlip flip;
  };
  const CCase cases[] = {
      {"lead byte of block 0", {true, 0, 0x01}},
      {"complement of block 0", {true, 2, 0x80}},
      {"name in block 0", {true, 4, 0x02}},
      {"lead byte of block 1", {true, 133, 0x01}},
      {"complement of block 1", {true, 133 + 2, 0x01}},
      {"data of block 2", {true, 133 + 1029 + 500, 0x10}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    CYModemFlipLine line;
    ASSERT_TRUE(line.Start({c.flip}));
    CScratch scratch("rbflip");
    const Bytes content = RandomBytes(3000, 5);
    WriteBytes(scratch.Out() / "R.BIN", content);
    CChildProcess rb(scratch.In().string(), line.DeviceB(), {"rb"},
                     (scratch.root / "rb.log").string());
    CLineEnd sender(line.DeviceA());
    ASSERT_EQ(sender.control.BeginSendFile((scratch.Out() / "R.BIN").string(), TRANSFER_YMODEM),
              RESULT_OK);
    const auto start = std::chrono::steady_clock::now();
    PumpOrBreak([&] { return sender.outcome.Done() && rb.Exited(); }, 120s, sender);
    EXPECT_EQ(sender.outcome.result, RESULT_OK);
    EXPECT_EQ(rb.exitStatus, 0);
    EXPECT_TRUE(ReadBytes(scratch.In() / "R.BIN") == content);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "a stall instead of a retry";
  }
}

// One flipped bit anywhere in our own exchange, either way: answers included.
TEST_F(YModemFaultsLine, OursToOursOneBitFlips) {
  const Bytes content = RandomBytes(5000, 6);
  const CYModemFlip cases[] = {
      {true, 0, 0x01},                   // block 0 lead
      {true, 2, 0x01},                   // block 0 complement
      {true, 133 + 2, 0x01},             // block 1 complement
      {true, 133 + 1, 0x01},             // block 1 number
      {true, 133 + 1029, 0x01},          // block 2 lead
      {true, 133 + 5 * 1029, 0x01},      // the EOT
      {true, 133 + 5 * 1029 + 1, 0x01},  // the end-of-batch block
      {false, 0, 0x01},                  // the receiver's first C
      {false, 1, 0x01},                  // ACK of block 0
      {false, 2, 0x04},                  // C after it
      {false, 3, 0x01},                  // ACK of block 1
      {false, 8, 0x01},                  // ACK of the EOT
  };
  for (const CYModemFlip& flip : cases) {
    SCOPED_TRACE(std::string(flip.aToB ? "send " : "answer ") + std::to_string(flip.offset));
    CYModemFlipLine line;
    ASSERT_TRUE(line.Start({flip}));
    CScratch scratch("oursflip");
    WriteBytes(scratch.Out() / "O.BIN", content);
    CLineEnd receiver(line.DeviceB());
    CLineEnd sender(line.DeviceA());
    ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    ASSERT_EQ(sender.control.BeginSendFile((scratch.Out() / "O.BIN").string(), TRANSFER_YMODEM),
              RESULT_OK);
    if (!PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 90s)) {
      ADD_FAILURE() << "did not end";
      sender.control.BreakTransmission();
      receiver.control.BreakTransmission();
      PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s);
    }
    EXPECT_EQ(sender.outcome.result, RESULT_OK);
    EXPECT_EQ(receiver.outcome.result, RESULT_OK);
    EXPECT_TRUE(ReadBytes(scratch.In() / "O.BIN") == content);
  }
}

// A request's own mistake (a receive directory that does not exist, a name too long in the
// batch) is reported at once and puts nothing on the line: the peer is not engaged, so it hears
// neither a C nor a cancel and goes on waiting (sb, rb and our own send alike). Failures once
// the transfer runs still cancel the peer (the engine suites).
TEST_F(YModemFaultsLine, RequestMistakesAreReportedAtOnceAndLeaveThePeerUntouched) {
  StartModem();
  {
    SCOPED_TRACE("receive into a missing directory, sb sending");
    CScratch scratch("fail-sb");
    WriteBytes(scratch.Out() / "A.BIN", RandomBytes(3000, 7));
    std::filesystem::remove_all(scratch.In());
    CLineEnd receiver(modem.DeviceA());
    CChildProcess sb(scratch.Out().string(), modem.DeviceB(), {"sb", "A.BIN"},
                     (scratch.root / "sb.log").string());
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    PumpOrBreak([&] { return receiver.outcome.Done(); }, 30s, receiver);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "not at once";
    EXPECT_EQ(receiver.outcome.result, RESULT_FILE_OPEN_FAILED);
    PumpUntil([&] { return sb.Exited(); }, 2s);
    EXPECT_FALSE(sb.Exited()) << "sb heard something: it is still to wait for its receiver";
  }
  {
    SCOPED_TRACE("a name too long in the batch, rb receiving");
    CScratch scratch("fail-rb");
    WriteBytes(scratch.Out() / "A.BIN", RandomBytes(3000, 8));
    WriteBytes(scratch.Out() / "NAME-TOO-LONG.BIN", RandomBytes(10, 9));
    CChildProcess rb(scratch.In().string(), modem.DeviceB(), {"rb"},
                     (scratch.root / "rb.log").string());
    // rb discards what arrives while it starts (a second or less); a waiting rb is the case.
    PumpUntil([] { return false; }, 1500ms);
    CLineEnd sender(modem.DeviceA());
    sender.control.ClearYModemFiles();
    sender.control.AddYModemFile((scratch.Out() / "A.BIN").string());
    sender.control.AddYModemFile((scratch.Out() / "NAME-TOO-LONG.BIN").string());
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(sender.control.BeginSendFile("", TRANSFER_YMODEM), RESULT_OK);
    PumpOrBreak([&] { return sender.outcome.Done(); }, 30s, sender);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "not at once";
    EXPECT_EQ(sender.outcome.result, RESULT_NAME_REFUSED);
    PumpUntil([&] { return rb.Exited(); }, 2s);
    EXPECT_FALSE(rb.Exited()) << "rb heard something: it is still to wait for its sender";
    EXPECT_TRUE(NamesIn(scratch.In()).empty()) << "nothing of the batch arrives";
  }
  {
    SCOPED_TRACE("ours to ours, receive into a missing directory");
    CScratch scratch("fail-ours");
    WriteBytes(scratch.Out() / "A.BIN", RandomBytes(3000, 10));
    std::filesystem::remove_all(scratch.In());
    CLineEnd receiver(modem.DeviceB());
    CLineEnd sender(modem.DeviceA());
    ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
    ASSERT_EQ(sender.control.BeginSendFile((scratch.Out() / "A.BIN").string(), TRANSFER_YMODEM),
              RESULT_OK);
    PumpOrBreak([&] { return receiver.outcome.Done(); }, 30s, receiver);
    EXPECT_EQ(receiver.outcome.result, RESULT_FILE_OPEN_FAILED);
    // No C came: the send still waits for its receiver, until it is broken off.
    PumpUntil([&] { return sender.outcome.Done(); }, 2s);
    EXPECT_FALSE(sender.outcome.Done());
    sender.control.BreakTransmission();
    PumpOrBreak([&] { return sender.outcome.Done(); }, 10s, sender);
    EXPECT_EQ(sender.outcome.result, RESULT_ABORTED);
  }
}

// A scripted sender on the null-modem: block 0 with 1024 data bytes and a 200-character name.
TEST_F(YModemFaultsLine, ScriptedLongBlockZero) {
  StartModem();
  CScratch scratch("long0");
  CLineEnd receiver(modem.DeviceA());
  ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.In().string(), TRANSFER_YMODEM), RESULT_OK);
  CPtyEndpoint peer;
  ASSERT_TRUE(peer.Open(modem.DeviceB()));
  std::string heard;
  auto await = [&](char wanted) {
    return PumpUntil(
        [&] {
          heard += peer.Read(1ms);
          const std::size_t at = heard.find(wanted);
          if (at == std::string::npos) return false;
          heard.erase(0, at + 1);
          return true;
        },
        5s);
  };
  auto send = [&](const Bytes& bytes) { peer.Write(bytes.data(), bytes.size()); };
  const std::string name(200, 'x');
  Bytes field = Text(name);
  field.push_back(0);
  Bytes size = Text("3000 15313000260 100644");
  field.insert(field.end(), size.begin(), size.end());
  const Bytes content = RandomBytes(3000, 11);
  ASSERT_TRUE(await('C'));
  send(MakeBlock(YMODEM_STX, 0, field));
  ASSERT_TRUE(await(YMODEM_ACK));
  ASSERT_TRUE(await('C'));
  for (int i = 0; i < 3; ++i) {
    Bytes part(content.begin() + i * 1024, content.begin() + std::min(3000, (i + 1) * 1024));
    send(MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(i + 1), part, CPM_EOF));
    ASSERT_TRUE(await(YMODEM_ACK)) << i;
  }
  send({YMODEM_EOT});
  ASSERT_TRUE(await(YMODEM_ACK));
  ASSERT_TRUE(await('C'));
  send(MakeEndOfBatch());
  ASSERT_TRUE(await(YMODEM_ACK));
  PumpOrBreak([&] { return receiver.outcome.Done(); }, 10s, receiver);
  EXPECT_EQ(receiver.outcome.result, RESULT_OK);
  EXPECT_TRUE(ReadBytes(scratch.In() / name) == content);
}

}  // namespace
}  // namespace pelmora::testing
