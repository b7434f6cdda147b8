// Time through the host, in virtual time: the exact prescribed pauses of one small transfer in
// each direction with and without the turnaround pauses, and which arrivals end a wait pass
// early (OnBytesArrived's answer).
#include <vector>

#include "tests/ymodem/ymodem_engine_fixture.h"

namespace pelmora::testing {
namespace {

const Bytes ACK_C = {YMODEM_ACK, YMODEM_C};

using Pauses = std::vector<std::uint32_t>;

class YModemTiming : public YModemEngineTest {
 protected:
  // Runs on the test thread: the next case of a table starts with nothing sent.
  void NextRun() {
    host.TakeSent();
    cursor = 0;
  }
  Pauses PausesSince(std::size_t before) const {
    const Pauses all = host.Pauses();
    return Pauses(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Runs on the test thread: plays a receiver for one file of 1500 bytes (two data blocks).
  void ReceiveOneFile() {
    RequestHeader();
    ASSERT_EQ(Expect(133).size(), 133u);
    Feed(ACK_C);
    for (int block = 0; block < 2; ++block) {
      ASSERT_EQ(Expect(1029).size(), 1029u) << block;
      Feed(YMODEM_ACK);
    }
    EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
    Feed(ACK_C);
    EXPECT_EQ(Expect(133), MakeEndOfBatch());
    Feed(YMODEM_ACK);
    EXPECT_EQ(Finish(), RESULT_OK);
  }
  // Runs on the test thread: plays a sender of one file of 1500 bytes (two data blocks).
  void SendOneFile(const Bytes& content) {
    EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
    Feed(MakeHeader("P.BIN", "1500"));
    SkipCs();
    EXPECT_EQ(Expect(2), ACK_C);
    Feed(MakeBlock(YMODEM_STX, 1, Bytes(content.begin(), content.begin() + 1024)));
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    Feed(MakeBlock(YMODEM_STX, 2, Bytes(content.begin() + 1024, content.end())));
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    Feed(YMODEM_EOT);
    EXPECT_EQ(Expect(2), ACK_C);
    Feed(MakeEndOfBatch());
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    EXPECT_EQ(Finish(), RESULT_OK);
  }
};

// Send: 100 ms after block 0 is accepted, 1 ms before each data block (turnaround), 1 ms
// before the EOT, 10 ms before the end-of-batch block.
TEST_F(YModemTiming, SendPausesInOrder) {
  struct CCase {
    bool turnaround;
    Pauses pauses;
  };
  for (const CCase& c : {CCase{true, {100, 1, 1, 1, 10}}, CCase{false, {100, 1, 10}}}) {
    SCOPED_TRACE(c.turnaround);
    NextRun();
    const std::size_t before = host.Pauses().size();
    host.turnaroundPauses = c.turnaround;
    StartSend(WriteFile("P.BIN", Random(1500, 1)));
    ReceiveOneFile();
    EXPECT_EQ(PausesSince(before), c.pauses);
  }
}

// Receive: 100 ms after the handshake, 10 ms before each data ACK (turnaround), 100 ms around
// the answer to the EOT and to the end-of-batch block.
TEST_F(YModemTiming, ReceivePausesInOrder) {
  struct CCase {
    bool turnaround;
    Pauses pauses;
  };
  const Bytes content = Random(1500, 2);
  for (const CCase& c :
       {CCase{true, {100, 10, 10, 100, 100, 100, 100}}, CCase{false, {100, 100, 100, 100, 100}}}) {
    SCOPED_TRACE(c.turnaround);
    NextRun();
    const std::size_t before = host.Pauses().size();
    host.turnaroundPauses = c.turnaround;
    StartReceive(InDirectory());
    SendOneFile(content);
    EXPECT_EQ(ReadFile(directory / "in" / "P.BIN"), content);
    EXPECT_EQ(PausesSince(before), c.pauses);
  }
}

// Every wait pass is a WaitForPeer of at most 10 ms; waits and pauses are the only way time
// passes (the clock moved by exactly what they lasted).
TEST_F(YModemTiming, TimePassesOnlyInPausesAndWaitPasses) {
  StartReceive(InDirectory());
  SendOneFile(Random(1500, 3));
  std::int64_t elapsed = 0;
  for (const CFakeTransferHost::CStep& step : host.Steps()) {
    EXPECT_EQ(step.at, elapsed);
    elapsed += step.lasted;
    if (step.kind == CFakeTransferHost::CStepKind::WAIT) {
      EXPECT_LE(step.asked, 10u);
    }
  }
  EXPECT_EQ(Now(), elapsed);
}

// Runs on the test thread: hands bytes over in chunks as the control would and counts the
// arrivals that the engine says may end its wait.
int Wakes(CFakeTransferHost& host, CYModemEngine& engine, const Bytes& bytes, std::size_t chunk) {
  int wakes = 0;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t end = std::min(bytes.size(), at + chunk);
    host.Deliver(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    if (engine.OnBytesArrived()) ++wakes;
  }
  return wakes;
}

// A receiver waiting for a block wakes once for a 1 KiB block in 64-byte chunks (when it is
// whole), at once for a byte that begins no block, and not at all when nothing came. Letting
// the line go quiet after a bad block, it wakes only for a block start after a quiet gap.
TEST_F(YModemTiming, ReceiverWakesOnlyForWhatCanEndItsWait) {
  const Bytes content = Random(2048, 4);
  const Bytes first = MakeBlock(YMODEM_STX, 1, Bytes(content.begin(), content.begin() + 1024));
  const Bytes second = MakeBlock(YMODEM_STX, 2, Bytes(content.begin() + 1024, content.end()));
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Feed(MakeHeader("W.BIN", "2048"));
  SkipCs();
  EXPECT_EQ(Expect(2), ACK_C);
  RunFor(30ms);
  EXPECT_FALSE(engine.OnBytesArrived()) << "nothing arrived";
  EXPECT_EQ(Wakes(host, engine, first, 64), 1);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});

  Bytes spoilt = second;
  spoilt[700] ^= 0x10;
  Feed(spoilt);
  RunFor(20ms);  // now dropping bytes until the line is quiet
  EXPECT_EQ(Wakes(host, engine, Bytes(300, 0x55), 100), 0) << "noise right behind the block";
  RunFor(150ms);  // a gap longer than a resend's, shorter than the quiet
  EXPECT_EQ(Wakes(host, engine, second, 64), 1) << "the sender's resend after a gap";
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(Wakes(host, engine, Bytes{YMODEM_EOT}, 1), 1);
  EXPECT_EQ(Expect(2), ACK_C);
  Feed(MakeEndOfBatch());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(Finish(), RESULT_OK);
  EXPECT_EQ(ReadFile(directory / "in" / "W.BIN"), content);
}

// A sender waiting for an answer wakes for any byte.
TEST_F(YModemTiming, SenderWakesForAnyByte) {
  StartSend(WriteFile("S.BIN", Random(10, 5)));
  RequestHeader();
  ASSERT_EQ(Expect(133).size(), 133u);
  EXPECT_EQ(Wakes(host, engine, Bytes{0x55}, 1), 1);
  EXPECT_EQ(Wakes(host, engine, ACK_C, 1), 2);
  EXPECT_EQ(Expect(1029).size(), 1029u);
  EXPECT_EQ(Abort(), RESULT_ABORTED);
}

}  // namespace
}  // namespace pelmora::testing
