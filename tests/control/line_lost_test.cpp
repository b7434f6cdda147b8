// A line that goes away in the middle of a transfer: the virtual null-modem between two
// controls is stopped (its pseudo-terminals hang up, as when the cable or the adapter goes).
// Both ends must end on their own, within 2 s, with 43, and what arrived before the loss must
// have reached the receiver's file. The test thread is both controls' host thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "testing/scratch_dir.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;
using CBytes = std::vector<std::uint8_t>;

using pelmora::testing::CScratchDir;

CBytes Random(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  CBytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

void Write(const std::string& path, const CBytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

CBytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return CBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CLostCase {
  const char* name;
  std::int32_t code;
  std::size_t fileSize;
  std::uint64_t cutAfter;  // bytes that cross from the sender before the line goes
  // Payload bytes per byte on the wire, and what may be on its way when the line goes
  // (the frames not yet complete): the receiver's file must hold at least
  // cutAfter * payloadShare - inFlight bytes.
  double payloadShare;
  std::size_t inFlight;
  bool staged = false;  // the receiver stages its files (the CLI's way): NAME.part on failure
};

class LineLost : public ::testing::TestWithParam<CLostCase> {};

TEST_P(LineLost, BothEndsEndWith43AndKeepWhatArrived) {
  const CLostCase c = GetParam();
  CNullModemOptions options;
  options.baudRate = 115200;
  CNullModem modem;
  ASSERT_TRUE(modem.Start(options));
  CScratchDir scratch{"line-lost"};
  CLineEnd sender(modem.DeviceA());
  CLineEnd receiver(modem.DeviceB());
  const CBytes content = Random(c.fileSize, 7);
  const std::string source = scratch.File("source.bin");
  Write(source, content);
  std::string target = scratch.File("target.bin");
  std::string receiveArgument = target;
  if (c.code == TRANSFER_YMODEM) {
    std::filesystem::create_directories(scratch.File("in"));
    receiveArgument = scratch.File("in") + "/";
    target = receiveArgument + "source.bin";
  }
  if (c.code == TRANSFER_BHT) {
    sender.control.ClearBHTFieldsCounter();
    sender.control.AddBHTFieldSize(99);
    sender.control.AddBHTFieldSize(29);
    ASSERT_TRUE(sender.control.SetTransmissionName("stock").Accepted());
  }
  if (c.code == TRANSFER_BLOCK) {
    ASSERT_TRUE(sender.control.SetTransmissionName("lost.bin").Accepted());
  }

  if (c.staged) {
    ASSERT_TRUE(
        receiver.control.SetReceivePolicy(CReceivePolicy::Staged(CReceivePolicy::EExisting::KEEP)));
  }
  ASSERT_EQ(receiver.control.BeginReceiveFile(receiveArgument, c.code), 0);
  PumpUntil([] { return false; }, 300ms);
  ASSERT_EQ(sender.control.BeginSendFile(source, c.code), 0);
  ASSERT_TRUE(PumpUntil([&] { return modem.BytesAtoB() >= c.cutAfter; }, 60s))
      << "the transfer did not get under way: " << modem.BytesAtoB() << " bytes, sender "
      << sender.outcome.result << ", receiver " << receiver.outcome.result;
  ASSERT_FALSE(sender.outcome.Done() || receiver.outcome.Done());

  const std::uint64_t crossed = modem.BytesAtoB();
  const auto cut = std::chrono::steady_clock::now();
  modem.Stop();
  std::chrono::steady_clock::time_point senderEnded, receiverEnded;
  const bool ended = PumpUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!sender.outcome.Done()) senderEnded = now;
        if (!receiver.outcome.Done()) receiverEnded = now;
        return sender.outcome.Done() && receiver.outcome.Done();
      },
      10s);
  const auto msSince = [&](std::chrono::steady_clock::time_point at) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at - cut).count());
  };
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut);
  if (!ended) {  // a hang must not hang the suite
    sender.control.BreakTransmission();
    receiver.control.BreakTransmission();
    PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s);
  }
  ASSERT_TRUE(ended) << "still waiting 10 s after the line went";
  std::printf("%s: %llu bytes crossed; sender ended %lld ms, receiver %lld ms after the loss\n",
              c.name, static_cast<unsigned long long>(crossed), msSince(senderEnded),
              msSince(receiverEnded));
  EXPECT_LE(took, 2000ms);
  EXPECT_EQ(sender.outcome.result, RESULT_PORT_FAILED);
  EXPECT_EQ(receiver.outcome.result, RESULT_PORT_FAILED);
  EXPECT_EQ(sender.outcome.events, 1);
  EXPECT_EQ(receiver.outcome.events, 1);

  // What arrived is there, in order; nothing of it is lost. A staged receive keeps it apart
  // from the final name, which it never took.
  if (c.staged) {
    EXPECT_FALSE(std::filesystem::exists(target)) << "a failed file under its final name";
    const std::vector<CReceivedFile> files = receiver.control.GetReceivedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].complete);
    EXPECT_EQ(files[0].path, target + ".part");
    target += ".part";
  }
  const CBytes got = Read(target);
  ASSERT_LE(got.size(), content.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin())) << "not a prefix of the source";
  const double expected =
      static_cast<double>(crossed) * c.payloadShare - static_cast<double>(c.inFlight);
  EXPECT_GE(static_cast<double>(got.size()), expected)
      << got.size() << " bytes kept of about " << crossed * c.payloadShare << " that arrived";
}

// YModem: 1029-byte blocks of 1024 data bytes. Block protocol: 128 data bytes in a frame of
// about twice that (ASCII), a few frames in flight. BHT: one 128-byte record per frame with
// its heading bytes, answered one by one.
INSTANTIATE_TEST_SUITE_P(
    Protocols, LineLost,
    ::testing::Values(CLostCase{"ymodem", TRANSFER_YMODEM, 1 << 20, 40000, 1024.0 / 1029, 2 * 1029},
                      CLostCase{"ymodem_staged", TRANSFER_YMODEM, 1 << 20, 40000, 1024.0 / 1029,
                                2 * 1029, true},
                      CLostCase{"block", TRANSFER_BLOCK, 900000, 20000, 0.3, 2048},
                      CLostCase{"block_staged", TRANSFER_BLOCK, 900000, 20000, 0.3, 2048, true},
                      CLostCase{"bht", TRANSFER_BHT, 256 * 128, 3000, 0.8, 2 * 128}),
    [](const ::testing::TestParamInfo<CLostCase>& info) { return std::string(info.param.name); });

// A receive refused before its data (the block protocol's other name, 48) leaves the file that
// was there as it was; a staged receive that succeeds takes its name only then, and keeps an
// existing file beside it.
TEST(ReceiveTargetsOnTheLine, ExistingFilesOutliveFailedReceivesAndStayBesideNewOnes) {
  CNullModemOptions options;
  options.baudRate = 115200;
  CNullModem modem;
  ASSERT_TRUE(modem.Start(options));
  CScratchDir scratch{"line-lost"};
  CLineEnd sender(modem.DeviceA());
  CLineEnd receiver(modem.DeviceB());
  const CBytes old = Random(5000, 1);
  const CBytes content = Random(3000, 2);
  const std::string target = scratch.File("target.bin");
  const std::string source = scratch.File("source.bin");
  Write(target, old);
  Write(source, content);
  const auto run = [&](const char* expected, const char* sent) {
    sender.outcome = {};
    receiver.outcome = {};
    ASSERT_TRUE(receiver.control.SetTransmissionName(expected).Accepted());
    ASSERT_EQ(receiver.control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
    PumpUntil([] { return false; }, 300ms);
    ASSERT_TRUE(sender.control.SetTransmissionName(sent).Accepted());
    ASSERT_EQ(sender.control.BeginSendFile(source, TRANSFER_BLOCK), 0);
    if (!PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 60s)) {
      sender.control.BreakTransmission();
      receiver.control.BreakTransmission();
      PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s);
      FAIL() << "the transfer did not end";
    }
  };
  run("expected.bin", "other.bin");
  EXPECT_EQ(receiver.outcome.result, RESULT_NAME_REFUSED);
  EXPECT_EQ(Read(target), old) << "the user's file was touched by a refused receive";

  ASSERT_TRUE(
      receiver.control.SetReceivePolicy(CReceivePolicy::Staged(CReceivePolicy::EExisting::KEEP)));
  run("", "new.bin");
  EXPECT_EQ(receiver.outcome.result, RESULT_OK);
  EXPECT_EQ(Read(target), old);
  EXPECT_EQ(Read(target + ".1"), content);
  const std::vector<CReceivedFile> files = receiver.control.GetReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].complete);
  EXPECT_EQ(files[0].path, target + ".1");
}

// The same over socat's pair of pseudo-terminals, killed outright in the middle of a YModem
// batch: both ends end within 2 s with 43, and the receiver kept what came.
TEST(LineLostSocat, KilledPairEndsBothYModemEndsWith43) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
  CScratchDir scratch{"line-lost"};
  const std::string a = scratch.File("a"), b = scratch.File("b");
  const pid_t socat = ::fork();
  ASSERT_GE(socat, 0);
  if (socat == 0) {
    const std::string endA = "pty,raw,echo=0,link=" + a, endB = "pty,raw,echo=0,link=" + b;
    ::execlp("socat", "socat", endA.c_str(), endB.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct CReaper {
    pid_t pid;
    ~CReaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{socat};
  ASSERT_TRUE(
      PumpUntil([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); }, 5s));
  CLineEnd sender(a);
  CLineEnd receiver(b);
  const CBytes content = Random(8 << 20, 3);
  const std::string source = scratch.File("source.bin");
  Write(source, content);
  std::filesystem::create_directories(scratch.File("in"));
  ASSERT_EQ(receiver.control.BeginReceiveFile(scratch.File("in") + "/", TRANSFER_YMODEM), 0);
  PumpUntil([] { return false; }, 300ms);
  ASSERT_EQ(sender.control.BeginSendFile(source, TRANSFER_YMODEM), 0);
  ASSERT_TRUE(PumpUntil([&] { return receiver.control.GetProgressCount() >= 100; }, 30s))
      << "the batch did not get under way";
  ASSERT_FALSE(sender.outcome.Done() || receiver.outcome.Done());
  ::kill(socat, SIGKILL);
  const auto cut = std::chrono::steady_clock::now();
  const bool ended =
      PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s);
  const auto took = std::chrono::steady_clock::now() - cut;
  if (!ended) {
    sender.control.BreakTransmission();
    receiver.control.BreakTransmission();
    PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s);
  }
  ASSERT_TRUE(ended) << "still waiting 10 s after socat died";
  std::printf(
      "socat: both ended %lld ms after the kill\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LE(took, 2s);
  EXPECT_EQ(sender.outcome.result, RESULT_PORT_FAILED);
  EXPECT_EQ(receiver.outcome.result, RESULT_PORT_FAILED);
  const CBytes got = Read(scratch.File("in") + "/source.bin");
  EXPECT_GE(got.size(), 100u * 1024 - 1024);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
}

}  // namespace
}  // namespace pelmora::testing
