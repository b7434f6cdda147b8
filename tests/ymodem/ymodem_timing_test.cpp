// Time through the host, in virtual time: the exact prescribed pauses of one small transfer in
// each direction with and without the turnaround pauses, and which arrivals end a wait pass
// early (OnBytesArrived's answer).
#include <functional>
#include <string>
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
  // Runs on the test thread: starts a receive and plays a sender up to block 0's answer; the
  // receiver then waits for the first data block.
  void ReceiveUpToFirstBlock(const std::string& name, const std::string& size) {
    StartReceive(InDirectory());
    EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
    Feed(MakeHeader(name, size));
    SkipCs();
    EXPECT_EQ(Expect(2), ACK_C);
    RunFor(30ms);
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
    std::int32_t fixed = -1;  // the host's own turnaround length
  };
  for (const CCase& c : {CCase{true, {100, 1, 1, 1, 10}}, CCase{false, {100, 1, 10}},
                         CCase{true, {100, 25, 25, 1, 10}, 25}}) {
    SCOPED_TRACE(c.turnaround);
    SCOPED_TRACE(c.fixed);
    NextRun();
    const std::size_t before = host.Pauses().size();
    host.turnaroundPauses = c.turnaround;
    host.turnaroundFixed = c.fixed;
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
    std::int32_t fixed = -1;  // the host's own turnaround length
  };
  const Bytes content = Random(1500, 2);
  for (const CCase& c :
       {CCase{true, {100, 10, 10, 100, 100, 100, 100}}, CCase{false, {100, 100, 100, 100, 100}},
        CCase{true, {100, 3, 3, 100, 100, 100, 100}, 3}}) {
    SCOPED_TRACE(c.turnaround);
    SCOPED_TRACE(c.fixed);
    NextRun();
    const std::size_t before = host.Pauses().size();
    host.turnaroundPauses = c.turnaround;
    host.turnaroundFixed = c.fixed;
    StartReceive(InDirectory());
    SendOneFile(content);
    EXPECT_EQ(ReadFile(directory / "in" / "P.BIN"), content);
    EXPECT_EQ(PausesSince(before), c.pauses);
  }
}

// Every wait pass is a WaitForPeer of at most the longest pass; waits and pauses are the only
// way time passes (the clock moved by exactly what they lasted).
TEST_F(YModemTiming, TimePassesOnlyInPausesAndWaitPasses) {
  StartReceive(InDirectory());
  SendOneFile(Random(1500, 3));
  std::int64_t elapsed = 0;
  for (const CFakeTransferHost::CStep& step : host.Steps()) {
    EXPECT_EQ(step.at, elapsed);
    elapsed += step.lasted;
    if (step.kind == CFakeTransferHost::CStepKind::WAIT) {
      EXPECT_LE(step.asked, static_cast<std::uint32_t>(YMODEM_LONGEST_PASS_MS));
    }
  }
  EXPECT_EQ(Now(), elapsed);
}

// While the peer is silent the worker wakes for what the exchange does (a prompt, a resend)
// and at most twice a second besides, never in short polling passes; the prompts keep their
// times: C every 200 ms in the handshake, NAK after each second of silence while a data block
// is awaited, block 0 again after each 10 s without an answer, nothing while the sender waits
// for the first request.
TEST_F(YModemTiming, SilentPeerWakesOnlyForTheExchange) {
  struct CCase {
    const char* phase;
    std::function<void()> reach;  // runs the engine into the phase, the peer silent from then
    std::int64_t silence;         // ms; each ends just after a prompt, not on one
    Bytes prompt;                 // what the engine sends each time it asks again
    int prompts;                  // how often within the silence
  };
  const std::string source = WriteFile("Q.BIN", Random(3000, 6));
  const CCase cases[] = {
      {"receiver's handshake",
       [&] {
         StartReceive(InDirectory());
         EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
       },
       10100, Bytes{YMODEM_C}, 50},
      {"receiver awaiting a data block",
       [&] {
         StartReceive(InDirectory());
         EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
         Feed(MakeHeader("Q.BIN", "3000"));
         SkipCs();
         EXPECT_EQ(Expect(2), ACK_C);
       },
       10500, Bytes{YMODEM_NAK}, 10},
      {"sender awaiting the first request", [&] { StartSend(source); }, 10000, Bytes{}, 0},
      {"sender awaiting the answer to block 0",
       [&] {
         StartSend(source);
         RequestHeader();
         EXPECT_EQ(Expect(133).size(), 133u);
       },
       30500, Bytes{}, 3},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.phase);
    NextRun();
    c.reach();
    const std::size_t before = host.Steps().size();
    const Bytes sent = SentWithin(std::chrono::milliseconds(c.silence));
    const std::vector<CFakeTransferHost::CStep> steps = host.Steps();
    int waits = 0;
    for (std::size_t i = before; i < steps.size(); ++i) {
      if (steps[i].kind == CFakeTransferHost::CStepKind::WAIT) ++waits;
    }
    // One pass per prompt, and two a second for the longest pass, rounded up.
    EXPECT_LE(waits, c.prompts + 2 * static_cast<int>(c.silence / 1000) + 2);
    if (c.prompt.empty() && c.prompts > 0) {  // block 0 again, whole
      EXPECT_EQ(sent.size(), 133u * static_cast<std::size_t>(c.prompts));
    } else {
      EXPECT_EQ(sent,
                Bytes(static_cast<std::size_t>(c.prompts), c.prompt.empty() ? 0 : c.prompt[0]));
    }
    EXPECT_EQ(Abort(), RESULT_ABORTED);
  }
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

// A receiver waiting for a block wakes twice for a 1 KiB block in 64-byte chunks (at its start,
// where its wait comes to end when a block left short is given up, and when it is whole), at
// once for a byte that begins no block, and not at all when nothing came. Letting
// the line go quiet after a bad block, it wakes only for a block start after a quiet gap.
TEST_F(YModemTiming, ReceiverWakesOnlyForWhatCanEndItsWait) {
  const Bytes content = Random(2048, 4);
  const Bytes first = MakeBlock(YMODEM_STX, 1, Bytes(content.begin(), content.begin() + 1024));
  const Bytes second = MakeBlock(YMODEM_STX, 2, Bytes(content.begin() + 1024, content.end()));
  ReceiveUpToFirstBlock("W.BIN", "2048");
  EXPECT_FALSE(engine.OnBytesArrived()) << "nothing arrived";
  EXPECT_EQ(Wakes(host, engine, first, 64), 2);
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

// Each wait tells the host what it still needs before an arrival can end it (the host gathers
// the line for that long): the rest of a block begun, any byte for the next block or an answer.
TEST_F(YModemTiming, WaitsTellTheHostWhatTheyStillNeed) {
  const Bytes content = Random(1024, 6);
  const Bytes block = MakeBlock(YMODEM_STX, 1, content);
  ReceiveUpToFirstBlock("H.BIN", "1024");
  EXPECT_EQ(host.LastAwaited(), 1) << "waiting for a block: any byte";
  host.Deliver(Bytes(block.begin(), block.begin() + 100));
  engine.OnBytesArrived();
  EXPECT_EQ(host.LastAwaited(), 1029 - 100);
  host.Deliver(Bytes(block.begin() + 100, block.end() - 1));
  engine.OnBytesArrived();
  EXPECT_EQ(host.LastAwaited(), 1);
  host.Deliver(Bytes(block.end() - 1, block.end()));
  engine.OnBytesArrived();
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  RunFor(30ms);
  EXPECT_EQ(host.LastAwaited(), 1) << "the next block";
  Feed(YMODEM_EOT);
  EXPECT_EQ(Expect(2), ACK_C);
  Feed(MakeEndOfBatch());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(Finish(), RESULT_OK);
  EXPECT_EQ(ReadFile(directory / "in" / "H.BIN"), content);
}

// A sender waiting for an answer wakes for any byte.
TEST_F(YModemTiming, SenderWakesForAnyByte) {
  StartSend(WriteFile("S.BIN", Random(10, 5)));
  RequestHeader();
  ASSERT_EQ(Expect(133).size(), 133u);
  EXPECT_EQ(Wakes(host, engine, Bytes{0x55}, 1), 1);
  EXPECT_EQ(host.LastAwaited(), 1);
  EXPECT_EQ(Wakes(host, engine, ACK_C, 1), 2);
  EXPECT_EQ(Expect(1029).size(), 1029u);
  EXPECT_EQ(Abort(), RESULT_ABORTED);
}

}  // namespace
}  // namespace pelmora::testing
