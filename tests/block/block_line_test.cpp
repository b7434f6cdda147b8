// The block protocol across the paced virtual null-modem at 115200 bit/s: our control against
// our control (with bit errors), and against the scripted peer on the other pseudo-terminal.
// The test thread is the controls' host thread and pumps; every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "block/block_transfer.h"
#include "testing/block_peer.h"
#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "tests/block/block_test_support.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

// Runs whole file transfers and compares the target file, the result codes and the number of
// events. BlockLineTest gives a test its own modem and temporary directory; on top of that either
// two controls talk to each other, or BlockPeerLineTest puts a control on device B and a script on
// device A. In the peer tests the control begins first, RunPeer starts the script on its thread,
// and Finish pumps until both are done, after which peerOutcome may be read. Test locals and
// derived members are destroyed before the modem, so the line outlives its users.
class BlockLineTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from the function it stands in, so this has to stay a void function.
  void StartModem(double bitErrorRate = 0, std::uint64_t seed = 1) {
    CNullModemOptions options;
    options.baudRate = 115200;
    options.bitErrorRate = bitErrorRate;
    options.seed = seed;
    ASSERT_TRUE(modem.Start(options));
  }
  // The file name is fixed, so a second call in the same test overwrites the first source.
  std::string Source(const CBytes& content) {
    const std::string path = dir.File("source.bin");
    WriteFileBytes(path, content);
    return path;
  }

  CTempDir dir;
  CNullModem modem;
};

// A watchdog for a transfer between two controls: when neither side's progress has moved for
// `stall`, both transfers are broken. Returns false when that was needed.
bool PumpTransfer(CLineEnd& sender, CLineEnd& receiver, std::chrono::milliseconds stall,
                  std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  auto lastMove = start;
  // -1 differs from a count of zero or more, so the first pass records a move and restarts the
  // stall clock.
  std::int32_t lastSent = -1, lastReceived = -1;
  while (!(sender.outcome.Done() && receiver.outcome.Done())) {
    platform::PumpMessages();
    platform::Sleep(5);
    const auto now = std::chrono::steady_clock::now();
    const std::int32_t sent = sender.control.GetProgressCount();
    const std::int32_t received = receiver.control.GetProgressCount();
    if (sent != lastSent || received != lastReceived) {
      lastSent = sent;
      lastReceived = received;
      lastMove = now;
    }
    // `stall` catches two sides waiting for each other early; `limit` bounds a transfer that keeps
    // moving but does not finish.
    if (now - lastMove > stall || now - start > limit) {
      // Both sides are broken because either may be the one that hangs. The outcomes still need
      // pumping before they show up, hence the further wait of up to 10 s.
      sender.control.BreakTransmission();
      receiver.control.BreakTransmission();
      EXPECT_TRUE(PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s))
          << "a side did not end after the break";
      return false;
    }
  }
  return true;
}

TEST_F(BlockLineTest, ControlToControlArrivesByteExact) {
  StartModem();
  CLineEnd sender(modem.DeviceA());
  CLineEnd receiver(modem.DeviceB());
  // 3000 bytes make 23 full frames of 128 (2944 bytes) and a last one with 56, so the padding of a
  // short frame must not reach the file.
  const CBytes content = RandomBytes(3000, 41);
  const std::string target = dir.File("target.bin");
  ASSERT_EQ(receiver.control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
  // The predicate is never true, so this is a pause of 300 ms that keeps pumping, and false is the
  // expected result. A plain sleep would leave the receiving control's messages unhandled before
  // the sender begins.
  ASSERT_TRUE(PumpUntil([] { return false; }, 300ms) == false);
  sender.control.SetTransmissionName("Line.BIN");
  ASSERT_EQ(sender.control.BeginSendFile(Source(content), TRANSFER_BLOCK), 0);
  EXPECT_TRUE(PumpTransfer(sender, receiver, 10s, 60s)) << "watchdog broke the transfer";
  EXPECT_EQ(sender.outcome.result, 0);
  EXPECT_EQ(receiver.outcome.result, 0);
  EXPECT_EQ(sender.outcome.events, 1);
  EXPECT_EQ(receiver.outcome.events, 1);
  EXPECT_EQ(ReadFileBytes(target), content);
  EXPECT_EQ(receiver.control.GetTransmissionName(), "line.bin");
}

class BlockNoisyLineTest : public BlockLineTest,
                           public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(BlockNoisyLineTest, ArrivesExactOrBothSidesEndWithACode) {
  StartModem(1e-5, GetParam());
  CLineEnd sender(modem.DeviceA());
  CLineEnd receiver(modem.DeviceB());
  // 100000 bytes are 782 data frames, about 111000 bytes on the line with the header. At one wrong
  // bit in 100000 that means roughly nine errors on the way to the receiver, so repeats are
  // expected in a normal run. The content depends on the seed too.
  const CBytes content = RandomBytes(100000, static_cast<std::uint32_t>(GetParam()));
  const std::string target = dir.File("target.bin");
  ASSERT_EQ(receiver.control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
  PumpUntil([] { return false; }, 300ms);
  sender.control.SetTransmissionName("noisy.bin");
  ASSERT_EQ(sender.control.BeginSendFile(Source(content), TRANSFER_BLOCK), 0);
  const bool unbroken = PumpTransfer(sender, receiver, 8s, 200s);
  std::printf("seed %llu: %s, sender %d, receiver %d\n",
              static_cast<unsigned long long>(GetParam()), unbroken ? "ran out" : "broken",
              sender.outcome.result, receiver.outcome.result);
  ASSERT_TRUE(sender.outcome.Done() && receiver.outcome.Done());
  EXPECT_EQ(sender.outcome.events, 1);
  EXPECT_EQ(receiver.outcome.events, 1);
  // Never reported complete while different.
  if (receiver.outcome.result == 0) {
    EXPECT_EQ(ReadFileBytes(target), content);
  }
  // This holds in one direction only: a sender that reports success must have a receiver that did.
  // The receiver may succeed while the sender ends with an error, so the reverse is not asserted.
  if (sender.outcome.result == 0) {
    EXPECT_EQ(receiver.outcome.result, 0);
  }
  // Without a break, nobody ends with an abort.
  if (unbroken) {
    EXPECT_NE(sender.outcome.result, RESULT_ABORTED);
    EXPECT_NE(receiver.outcome.result, RESULT_ABORTED);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlockNoisyLineTest, ::testing::Values(1u, 2u, 3u, 4u));

// The scripted peer on end A, on a thread of its own; the control on end B.
class BlockPeerLineTest : public BlockLineTest {
 protected:
  // The modem must run before its device names are used. If an assertion fails here, GoogleTest
  // skips the test body but still calls TearDown.
  void SetUp() override {
    StartModem();
    ASSERT_TRUE(link.Open(modem.DeviceA()));
    end = std::make_unique<CLineEnd>(modem.DeviceB());
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable terminates the program, so the join has to
    // come before the members go. The check covers tests where no script was started or where the
    // body has joined already.
    if (peerThread.joinable()) peerThread.join();
  }
  void RunPeer(std::function<CPeerOutcome(CBlockPeer&)> script) {
    // The function object is copied into the thread, but the scripts refer to locals of the test
    // body, so Finish must see the peer done before the body returns. peerOutcome is written
    // before peerDone is set, so a thread that reads true also sees the complete outcome.
    peerThread = std::thread([this, script] {
      peerOutcome = script(peer);
      peerDone = true;
    });
  }
  // Runs on the test thread: pumps until the control's event and the peer's end.
  void Finish(std::chrono::milliseconds limit = 60s) {
    // Both conditions are needed: the control's event arrives through pumping on this thread, the
    // peer's end through the atomic flag. After a time-out the break ends the control's side, and
    // the second wait leaves the script time to run out.
    if (!PumpUntil([this] { return end->outcome.Done() && peerDone.load(); }, limit)) {
      ADD_FAILURE() << "watchdog: the transfer did not end";
      end->control.BreakTransmission();
      PumpUntil([this] { return end->outcome.Done() && peerDone.load(); }, 70s);
    }
  }

  // Must be declared before `peer`, which is constructed from it; members are initialised in the
  // order of declaration.
  CDevicePeerLink link;
  CBlockPeer peer{link};
  // A pointer because the control needs a device name that exists only after SetUp has started the
  // modem.
  std::unique_ptr<CLineEnd> end;
  std::thread peerThread;
  // Atomic since the peer thread sets it while the test thread polls it. A test that runs more
  // than one script has to reset it first.
  std::atomic<bool> peerDone{false};
  CPeerOutcome peerOutcome;
};

TEST_F(BlockPeerLineTest, WrongChecksumIsRequestedAndTheFileArrivesExact) {
  const CBytes content = RandomBytes(1000, 51);
  const std::string target = dir.File("target.bin");
  ASSERT_EQ(end->control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
  CSenderScript script;
  script.wrongChecksumFrame = 2;
  RunPeer([&](CBlockPeer& p) { return p.PlaySender(content, "peer.bin", script, 30s); });
  Finish();
  EXPECT_TRUE(peerOutcome.finished) << peerOutcome.failure;
  EXPECT_EQ(peerOutcome.requestsSent, 1);
  EXPECT_EQ(end->outcome.result, 0);
  EXPECT_EQ(ReadFileBytes(target), content);
  EXPECT_EQ(end->control.GetTransmissionName(), "peer.bin");
}

struct CLineFaultCase {
  const char* label;
  // A pointer to member picks the script field that gets the frame number, so one test body serves
  // all faults and the other fields keep their defaults.
  int CSenderScript::*fault;
  int frame;
};

class BlockPeerLineFaultTest : public BlockPeerLineTest,
                               public ::testing::WithParamInterface<CLineFaultCase> {};

// One bit or one byte wrong on the line, through the null-modem: the file arrives exact and
// both sides end with success.
TEST_P(BlockPeerLineFaultTest, FileArrivesExactOnBothSides) {
  const CBytes content = RandomBytes(600, 52);
  const std::string target = dir.File("target.bin");
  ASSERT_EQ(end->control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
  CSenderScript script;
  script.*GetParam().fault = GetParam().frame;
  RunPeer([&](CBlockPeer& p) { return p.PlaySender(content, "rep", script, 30s); });
  Finish();
  EXPECT_TRUE(peerOutcome.finished) << peerOutcome.failure;
  EXPECT_EQ(end->outcome.result, 0);
  EXPECT_EQ(ReadFileBytes(target), content);
}

// Data frames count from 0 here: 600 bytes make five frames, so 4 is the last one. The header has
// no such number and is addressed by CSenderScript::HEADER.
INSTANTIATE_TEST_SUITE_P(
    OneBit, BlockPeerLineFaultTest,
    ::testing::Values(
        CLineFaultCase{"header_accept_heard_as_request", &CSenderScript::acceptHeardAsRequest,
                       CSenderScript::HEADER},
        CLineFaultCase{"accept_heard_as_request", &CSenderScript::acceptHeardAsRequest, 2},
        CLineFaultCase{"last_accept_heard_as_request", &CSenderScript::acceptHeardAsRequest, 4},
        CLineFaultCase{"damaged_frame_number", &CSenderScript::damagedNumberFrame, 1},
        CLineFaultCase{"stray_byte_between_frames", &CSenderScript::strayByteBeforeFrame, 2},
        CLineFaultCase{"truncated_frame", &CSenderScript::truncatedFrame, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// Our sender: the last frame's accept is heard as a request; the frame goes again, the
// receiver accepts its repeat, and the end frame follows.
TEST_F(BlockPeerLineTest, SenderRepeatsAFrameWhoseAcceptWasHeardAsARequest) {
  const CBytes content = RandomBytes(600, 57);
  ASSERT_EQ(end->control.BeginSendFile(Source(content), TRANSFER_BLOCK), 0);
  CReceiverScript script;
  script.acceptHeardAsRequest = 4;  // the last of five frames
  RunPeer([&](CBlockPeer& p) { return p.PlayReceiver(script, 30s); });
  Finish();
  EXPECT_TRUE(peerOutcome.finished) << peerOutcome.failure;
  EXPECT_EQ(peerOutcome.file, content);
  EXPECT_EQ(end->outcome.result, 0);
}

TEST_F(BlockPeerLineTest, SenderEndFrameOutOfTurnGives41) {
  const std::string target = dir.File("target.bin");
  ASSERT_EQ(end->control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
  CSenderScript script;
  script.endAfterFrames = 2;
  RunPeer([&](CBlockPeer& p) { return p.PlaySender(RandomBytes(600, 53), "e", script, 30s); });
  Finish();
  EXPECT_TRUE(peerOutcome.finished) << peerOutcome.failure;
  EXPECT_EQ(peerOutcome.tail, CBlockFrames::Control(CBlockFrames::END));  // it is over
  EXPECT_EQ(end->outcome.result, RESULT_PEER_ENDED);
  // The two frames received before the end frame stay in the target, 2 * 128 = 256 bytes of the
  // 600. A failed receive therefore leaves a partial file behind.
  EXPECT_EQ(ReadFileBytes(target).size(), 256u);
}

TEST_F(BlockPeerLineTest, RequestedDataFrameComesBackIdentical) {
  const CBytes content = RandomBytes(1000, 54);
  end->control.SetTransmissionName("Again.Bin");
  ASSERT_EQ(end->control.BeginSendFile(Source(content), TRANSFER_BLOCK), 0);
  CReceiverScript script;
  // 1000 bytes make eight data frames, so this one is full and in the middle. The repeat has to
  // match the first sending byte for byte, and the file must not hold that frame twice.
  script.requestAgainFrame = 3;
  RunPeer([&](CBlockPeer& p) { return p.PlayReceiver(script, 30s); });
  Finish();
  EXPECT_TRUE(peerOutcome.finished) << peerOutcome.failure;
  EXPECT_EQ(peerOutcome.resendsIdentical, 1);
  EXPECT_EQ(peerOutcome.file, content);
  EXPECT_EQ(peerOutcome.name, "again.bin");
  EXPECT_EQ(end->outcome.result, 0);
}

TEST_F(BlockPeerLineTest, ReceiverEndFrameOutOfTurnGives41) {
  ASSERT_EQ(end->control.BeginSendFile(Source(RandomBytes(1000, 55)), TRANSFER_BLOCK), 0);
  CReceiverScript script;
  // Two of the eight data frames have gone when the end frame comes, so the sender must report
  // that the peer ended it, not success.
  script.endAfterFrames = 2;
  RunPeer([&](CBlockPeer& p) { return p.PlayReceiver(script, 30s); });
  Finish();
  EXPECT_TRUE(peerOutcome.finished) << peerOutcome.failure;
  EXPECT_EQ(end->outcome.result, RESULT_PEER_ENDED);
}

TEST_F(BlockPeerLineTest, BreakWhileTheSenderWaitsSendsNothing) {
  ASSERT_EQ(end->control.BeginSendFile(Source(RandomBytes(100, 56)), TRANSFER_BLOCK), 0);
  RunPeer([](CBlockPeer& p) {
    CPeerOutcome outcome;
    // The peer only listens, for 1500 ms, and the break comes after about 500 ms, well inside that
    // window. A sender that has not been asked for anything yet must end without putting a byte on
    // the line.
    outcome.tail = p.Collect(1500ms);
    outcome.finished = true;
    return outcome;
  });
  PumpUntil([] { return false; }, 500ms);
  end->control.BreakTransmission();
  Finish();
  EXPECT_EQ(end->outcome.result, RESULT_ABORTED);
  EXPECT_TRUE(peerOutcome.tail.empty());
}

TEST_F(BlockPeerLineTest, BreakDuringTheHeaderExchangeSendsTheEndFrame) {
  ASSERT_EQ(end->control.BeginSendFile(Source(RandomBytes(100, 57)), TRANSFER_BLOCK), 0);
  std::atomic<bool> headerSeen{false};
  RunPeer([&](CBlockPeer& p) {
    CPeerOutcome outcome;
    outcome.finished = p.RequestFrame(5s).has_value();
    // Set even when no header came, so the test thread does not sit out its 10 s; `finished`
    // carries the failure instead. The break then falls into the collecting that follows, and the
    // tail must be the end frame and nothing else.
    headerSeen = true;
    outcome.tail = p.Collect(1500ms);
    return outcome;
  });
  PumpUntil([&] { return headerSeen.load(); }, 10s);
  end->control.BreakTransmission();
  Finish();
  EXPECT_TRUE(peerOutcome.finished);
  EXPECT_EQ(end->outcome.result, RESULT_ABORTED);
  EXPECT_EQ(peerOutcome.tail, CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockPeerLineTest, BreakDuringTheDataExchangeSendsTheEndFrame) {
  ASSERT_EQ(end->control.BeginSendFile(Source(RandomBytes(1000, 58)), TRANSFER_BLOCK), 0);
  std::atomic<bool> dataSeen{false};
  RunPeer([&](CBlockPeer& p) {
    CPeerOutcome outcome;
    outcome.finished = p.RequestFrame(5s).has_value();
    // These bytes have to be gone before the accept, or TakeBlockFrame below could take a leftover
    // header for the first data frame.
    p.Collect(300ms);  // a second request's header, if any
    p.SendControl(CBlockFrames::ACCEPT);
    outcome.finished = outcome.finished && p.TakeBlockFrame(5s).has_value();
    // The data frame is left unanswered, so the sender is waiting for an answer when the break
    // comes.
    dataSeen = true;
    outcome.tail = p.Collect(1500ms);
    return outcome;
  });
  PumpUntil([&] { return dataSeen.load(); }, 10s);
  end->control.BreakTransmission();
  Finish();
  EXPECT_TRUE(peerOutcome.finished);
  EXPECT_EQ(end->outcome.result, RESULT_ABORTED);
  EXPECT_EQ(peerOutcome.tail, CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockPeerLineTest, BreakInEachReceivePhaseSendsTheEndFrame) {
  // Phase 0 breaks while the receiver waits for a header, phase 1 in the middle of one, phase 2
  // while it waits for data. One control serves all three, which also shows that it can receive
  // again after a break.
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE(phase);
    end->outcome.Clear();
    const std::string target = dir.File("target" + std::to_string(phase));
    ASSERT_EQ(end->control.BeginReceiveFile(target, TRANSFER_BLOCK), 0);
    std::atomic<bool> ready{false};
    // Without this reset Finish would take the previous round's flag for the end of the new
    // script.
    peerDone = false;
    RunPeer([&, phase](CBlockPeer& p) {
      CPeerOutcome result;
      result.finished = p.WaitForControl(CBlockFrames::REQUEST, 5s);
      if (phase == 1) p.Send({0x02, 0x01, '1'});  // a header begins and never completes
      if (phase == 2) p.Send(CBlockFrames::Header(300, "x"));  // accepted: the data phase
      // Gives the receiver time to act on what was sent and to reach the phase before the test
      // thread is told to break.
      p.Collect(600ms);
      ready = true;
      result.tail = p.Collect(1500ms);
      return result;
    });
    PumpUntil([&] { return ready.load(); }, 10s);
    end->control.BreakTransmission();
    Finish();
    // Assigning a new thread to a member that is still joinable terminates the program, so the
    // next RunPeer needs this join.
    peerThread.join();
    EXPECT_TRUE(peerOutcome.finished);
    EXPECT_EQ(end->outcome.result, RESULT_ABORTED);
    // Guards the iterator arithmetic below. Other bytes, such as repeated requests, may come
    // before the break, so only the last three are compared.
    ASSERT_GE(peerOutcome.tail.size(), 3u);
    EXPECT_EQ(CBytes(peerOutcome.tail.end() - 3, peerOutcome.tail.end()),
              CBlockFrames::Control(CBlockFrames::END));
    // Lets messages still under way be handled before the next round clears the outcome.
    PumpUntil([] { return false; }, 200ms);
  }
}

}  // namespace
}  // namespace pelmora::testing
