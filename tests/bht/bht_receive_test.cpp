// The BHT receive against the scripted terminal on the fake host: every arrival is handed to
// the engine's handler on the test thread, as the control routes it on the host's thread.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <set>

#include "bht/bht_wire.h"
#include "platform/message_loop.h"
#include "tests/bht/bht_fixture.h"

namespace pelmora::testing {
namespace {

class BhtReceive : public CBhtTest {
 protected:
  // The terminal sends; the receive must have ended when it is done. Its waits for answers
  // that do not come (a lost frame, an EOT out of turn) pass on the virtual clock.
  CBhtSendReport Play(const CBhtSendScript& script, CFakeBhtLine::Side side) {
    CFakeBhtLine line(host, engine, side, CFakeBhtLine::Time::VIRTUAL);
    return SendFiles(line, script);
  }

  static CBhtSendFile File(const std::string& name, std::vector<int> sizes,
                           std::vector<std::string> records) {
    CBhtSendFile file;
    file.name = name;
    file.fieldSizes = std::move(sizes);
    file.records = std::move(records);
    return file;
  }

  // Delivers bytes as one arrival and returns what the engine answered.
  std::string Arrive(const std::string& bytes) {
    host.TakeSent();
    host.Deliver(bytes);
    engine.OnBytesArrived();
    const auto sent = host.TakeSent();
    return std::string(sent.begin(), sent.end());
  }

  const std::string soh = Wire(bht::SOH);
  const std::string stx = Wire(bht::STX);
  const std::string eot = Wire(bht::EOT);
  const std::string enq = Wire(bht::ENQ);
  const std::string ack = Wire(bht::ACK);
  const std::string nak = Wire(bht::NAK);
  const std::vector<std::string> stock = {"0123456789ABCDE", "FGHIJKLMNOPQRST",
                                          std::string("\x02\x03\x04\x05\x06\x15\x00xyzxyzxyz", 15)};
};

TEST_F(BhtReceive, FileOfThreeRecords) {
  const std::string path = PathOf("stock.dat");
  ASSERT_EQ(engine.BeginReceive(path), 0);
  const auto report = Play({{File("STOCK", {10, 5}, stock)}}, CFakeBhtLine::Side::RECEIVE);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.filesCompleted, 1);
  EXPECT_EQ(report.naks, 0);
  ASSERT_EQ(engine.FileOutcome(), RESULT_OK);
  EXPECT_EQ(Arrive(enq), "");  // the exchange is over: nothing more is answered
  engine.EndReceive();
  EXPECT_EQ(ReadFile(path), stock[0] + stock[1] + stock[2]);
  EXPECT_EQ(host.progressTotal, 3);
  EXPECT_EQ(host.progressCount, 3);
}

TEST_F(BhtReceive, ThirdRecordLeadsToTheWaitForEot) {
  const std::string path = PathOf("stock.dat");
  ASSERT_EQ(engine.BeginReceive(path), 0);
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Heading("STOCK", 3, {10, 5})), ack);
  for (const std::string& record : stock) EXPECT_EQ(Arrive(CBhtFrames::Data(record)), ack);
  // All announced records are in: an ENQ asks for the last record's ACK once more.
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_FALSE(engine.FileOutcome());
  EXPECT_EQ(Arrive(eot), ack);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(ReadFile(path).size(), 45u);
}

TEST_F(BhtReceive, RepeatedEnqWhileFramesAreExpectedIsAcknowledged) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Heading("STOCK", 1, {2})), ack);  // frames are expected
}

TEST_F(BhtReceive, BadBccIsAnsweredWithNakAndTheRepeatIsStoredOnce) {
  const std::string path = PathOf("f");
  ASSERT_EQ(engine.BeginReceive(path), 0);
  CBhtSendFile file = File("STOCK", {10, 5}, stock);
  file.corruptOnce = {0, 2};
  const auto report = Play({{file}}, CFakeBhtLine::Side::RECEIVE);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.naks, 2);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(ReadFile(path), stock[0] + stock[1] + stock[2]);
}

TEST_F(BhtReceive, NoiseInFrontOfAFrameIsDropped) {
  const std::string path = PathOf("f");
  ASSERT_EQ(engine.BeginReceive(path), 0);
  CBhtSendFile file = File("STOCK", {10, 5}, stock);
  file.noiseBefore[0] = "\x7f\x00";
  file.noiseBefore[2] = std::string("\xff", 1);
  const auto report = Play({{file}}, CFakeBhtLine::Side::RECEIVE);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.naks, 0);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(ReadFile(path), stock[0] + stock[1] + stock[2]);
}

TEST_F(BhtReceive, EotOutOfTurnEndsWith41) {
  struct Case {
    const char* what;
    int behind;
    int instead;
    std::size_t stored;
  };
  for (const Case& c :
       {Case{"behind the last record", 3, -1, 3}, Case{"behind the heading", 0, -1, 0},
        Case{"instead of a record", -1, 2, 1}}) {
    SCOPED_TRACE(c.what);
    // A file of its own per case: an existing file keeps its content until the first record.
    const std::string path =
        PathOf(std::string("f-") + std::to_string(c.behind) + std::to_string(c.instead));
    ASSERT_EQ(engine.BeginReceive(path), 0);
    CBhtSendFile file = File("STOCK", {10, 5}, stock);
    file.eotBehindFrame = c.behind;
    file.eotInsteadOfFrame = c.instead;
    Play({{file}}, CFakeBhtLine::Side::RECEIVE);
    EXPECT_EQ(engine.FileOutcome(), RESULT_PEER_ENDED);
    engine.EndReceive();
    EXPECT_EQ(ReadFile(path).size(), 15 * c.stored);
  }
}

TEST_F(BhtReceive, EotBeforeTheEnqEndsWith41) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive("x" + eot), "");
  EXPECT_EQ(engine.FileOutcome(), RESULT_PEER_ENDED);
}

TEST_F(BhtReceive, HeadingWithNegativeLengthSumIsRefused) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  std::string name = "NEG";
  name.resize(12, ' ');
  EXPECT_EQ(Arrive(CBhtFrames::RawHeading(name + "00001"
                                                 "02"
                                                 "-9"
                                                 "05")),
            nak);
  EXPECT_EQ(Arrive(CBhtFrames::Data("")), nak);  // no frame is cut by that heading
  EXPECT_FALSE(engine.FileOutcome());
  EXPECT_EQ(Arrive(CBhtFrames::Heading("GOOD", 1, {2})), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Data("ok")), ack);
  EXPECT_EQ(Arrive(eot), ack);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(ReadFile(PathOf("f")), "ok");
}

// A frame lost on the line, cut short, or its ACK lost: the terminal asks again with ENQ after
// its silence. The ENQ is answered with NAK (an ACK would have been taken for the lost frame's
// and the record would be missing), the frame comes again, and a record that comes again
// after its ACK was lost is acknowledged without being stored twice.
TEST_F(BhtReceive, LostFrameCutFrameAndLostAckArriveExact) {
  struct Case {
    const char* what;
    std::set<int> CBhtSendFile::*fault;
    int frame;
  };
  for (const Case& c : {Case{"record lost", &CBhtSendFile::lostOnce, 2},
                        Case{"last record lost", &CBhtSendFile::lostOnce, 3},
                        Case{"record cut short", &CBhtSendFile::truncateOnce, 2},
                        Case{"heading cut short", &CBhtSendFile::truncateOnce, 0},
                        Case{"record's ACK lost", &CBhtSendFile::ackLostOnce, 1},
                        Case{"heading's ACK lost", &CBhtSendFile::ackLostOnce, 0},
                        Case{"last record's ACK lost", &CBhtSendFile::ackLostOnce, 3}}) {
    SCOPED_TRACE(c.what);
    const std::string path = PathOf("f");
    ASSERT_EQ(engine.BeginReceive(path), 0);
    CBhtSendFile file = File("STOCK", {10, 5}, stock);
    (file.*c.fault).insert(c.frame);
    CBhtSendScript script{{file}};
    script.answerWait = std::chrono::milliseconds(1800);  // past the receiver's quiet limit
    const auto report = Play(script, CFakeBhtLine::Side::RECEIVE);
    EXPECT_EQ(report.failure, "");
    EXPECT_EQ(report.filesCompleted, 1);
    EXPECT_EQ(report.queries, 1);
    EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
    engine.EndReceive();
    EXPECT_EQ(ReadFile(path), stock[0] + stock[1] + stock[2]);
  }
}

TEST_F(BhtReceive, EnqAfterAFrameIsAnsweredWithNak) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Heading("STOCK", 2, {3})), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Data("abc")), ack);
  EXPECT_EQ(Arrive(enq), nak);                      // record 2 lost, or the ACK of record 1
  EXPECT_EQ(Arrive(CBhtFrames::Data("abc")), ack);  // the ACK was lost: not stored again
  EXPECT_EQ(Arrive(CBhtFrames::Data("def")), ack);
  EXPECT_EQ(Arrive(enq), ack);  // every record is in: the wait for EOT acknowledges an ENQ
  EXPECT_EQ(Arrive(eot), ack);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(ReadFile(PathOf("f")), "abcdef");
}

// A heading that runs past the longest legal one (99 fields, 220 bytes) without its ETX is
// malformed: NAK, and its bytes are dropped; the receive keeps a bounded text and takes the
// next heading. (It used to keep every byte and search them all on each arrival.)
TEST_F(BhtReceive, HeadingFloodWithoutEtxIsDropped) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  std::string answers = Arrive(soh + std::string(218, '7'));
  EXPECT_EQ(answers, "");  // a heading of 99 fields may still end here with ETX and BCC
  answers = Arrive(std::string(5000, '7'));
  EXPECT_EQ(answers.substr(0, 1), nak);
  EXPECT_LT(engine.HeldBytes(), 300u);
  EXPECT_EQ(Arrive(CBhtFrames::Heading("GOOD", 1, {2})), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Data("ok")), ack);
  EXPECT_EQ(Arrive(eot), ack);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
}

// A terminal that breaks off inside its heading: a control byte that never stands in a
// heading (here EOT) ends it wherever it comes, the name field included. The broken heading
// gets NAK, and the EOT then ends the receive with 41 at once. (Inside the name it used to be
// taken for a name byte, and the receive waited for the host's idle limit.)
TEST_F(BhtReceive, AHeadingBrokenOffByEotEndsTheReceiveWith41) {
  struct Case {
    const char* what;
    std::string heading;
  };
  for (const Case& c :
       {Case{"right behind SOH", soh + eot}, Case{"inside the name", soh + "STOCK    " + eot},
        Case{"at the name's last byte", soh + "STOCK      " + eot},
        Case{"in the record count", soh + "STOCK       000" + eot}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
    EXPECT_EQ(Arrive(enq), ack);
    EXPECT_EQ(Arrive(c.heading), nak);
    EXPECT_EQ(engine.FileOutcome(), RESULT_PEER_ENDED);
    engine.EndReceive();
  }
}

// A frame left incomplete before a quiet line never completes with what follows: an EOT after
// the quiet ends the receive (it used to be taken as part of the frame, and the receive hung).
TEST_F(BhtReceive, FrameLeftIncompleteBeforeAQuietLineIsDropped) {
  host.UseVirtualClock();
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Heading("STOCK", 1, {10})), ack);
  EXPECT_EQ(Arrive(stx + "0123"), "");
  host.Pause(1600);  // the quiet line, in virtual time
  EXPECT_EQ(Arrive(eot), "");
  EXPECT_EQ(engine.FileOutcome(), RESULT_PEER_ENDED);
}

// In the wait for EOT the last record sent again is acknowledged again (not stored); another
// frame gets NAK.
TEST_F(BhtReceive, LastRecordAgainInTheWaitForEotIsAcknowledgedOnly) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Heading("STOCK", 1, {3})), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Data("abc")), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Data("abc")), ack);
  EXPECT_EQ(Arrive(CBhtFrames::Data("xyz")), nak);
  EXPECT_EQ(Arrive(eot), ack);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(ReadFile(PathOf("f")), "abc");
}

TEST_F(BhtReceive, RecordsIntoTheBuffer) {
  host.bhtUseBuffer = true;
  host.bhtData.Set("old");
  ASSERT_EQ(engine.BeginReceive(""), 0);
  EXPECT_EQ(host.bhtData.Text(), "");
  const auto report = Play({{File("X", {10, 5}, stock)}}, CFakeBhtLine::Side::RECEIVE);
  EXPECT_EQ(report.filesCompleted, 1);
  EXPECT_EQ(engine.FileOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(host.bhtData.Text(), stock[0] + stock[1] + stock[2]);
}

TEST_F(BhtReceive, DestinationThatCannotBeCreated) {
  EXPECT_EQ(engine.BeginReceive(PathOf("no/such/dir/f")), RESULT_FILE_OPEN_FAILED);
  EXPECT_EQ(engine.BeginBufferReceive(PathOf("no/such/dir/f")), RESULT_FILE_OPEN_FAILED);
}

#ifndef _WIN32
// Writes beyond a few bytes fail (EFBIG) while it lives.
class CFileSizeLimit {
 public:
  explicit CFileSizeLimit(rlim_t bytes) {
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~CFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
  }

 private:
  rlimit previous{};
  void (*previousHandler)(int) = nullptr;
};

TEST_F(BhtReceive, WriteFailureIsAcknowledgedThenEndedWithEot) {
  struct Case {
    const char* what;
    bool senderAnswers;
    bool broken;  // a break comes while the worker waits
  };
  host.UseVirtualClock();
  for (const Case& c :
       {Case{"the sender answers EOT", true, false}, Case{"the sender stays silent", false, false},
        Case{"a break during the wait", false, true}}) {
    SCOPED_TRACE(c.what);
    auto token = std::make_shared<CCancelToken>();
    engine.SetCancel(token);
    const std::string path = PathOf("f");
    ASSERT_EQ(engine.BeginReceive(path), 0);
    EXPECT_EQ(Arrive(enq), ack);
    EXPECT_EQ(Arrive(CBhtFrames::Heading("STOCK", 3, {10, 5})), ack);
    EXPECT_EQ(Arrive(CBhtFrames::Data(stock[0])), ack);
    {
      CFileSizeLimit limit(20);  // the second record cannot be written
      EXPECT_EQ(Arrive(CBhtFrames::Data(stock[1])), ack + eot);
    }
    // The receive has ended with 45 at once; the handler did not wait inside the arrival.
    EXPECT_EQ(engine.FileOutcome(), RESULT_FILE_WRITE_FAILED);
    // The worker's EndReceive gives the sender up to 5 s to answer; its EOT, behind the rest of
    // the frame it was sending, gets ACK and ends the wait when it arrives.
    const std::int64_t start = host.NowMilliseconds();
    if (c.senderAnswers) {
      const std::string answer = CBhtFrames::Data(stock[2]) + eot;
      host.DeliverAt(start + 700, std::vector<std::uint8_t>(answer.begin(), answer.end()));
      host.SetArrivalHandler([&] {
        engine.OnBytesArrived();
        return !engine.IsClosingEotPending();
      });
    }
    if (c.broken) token->Cancel();
    std::thread worker([&] { engine.EndReceive(); });
    worker.join();
    host.SetArrivalHandler({});
    const std::int64_t waited = host.NowMilliseconds() - start;
    if (c.senderAnswers) {
      EXPECT_EQ(waited, 700);
      const auto sent = host.TakeSent();
      EXPECT_EQ(std::string(sent.begin(), sent.end()), ack);
    } else {
      EXPECT_EQ(waited, c.broken ? 0 : 5000);
    }
    EXPECT_EQ(engine.FileOutcome(), RESULT_FILE_WRITE_FAILED);  // a break keeps the 45
    EXPECT_EQ(Arrive(eot), "");                                 // nothing more is handled
    const std::string written = ReadFile(path);                 // what the size limit let through
    EXPECT_EQ(written.substr(0, 15), stock[0]);
    EXPECT_LE(written.size(), 20u);
  }
}

#endif  // a file size limit exists on POSIX only

TEST_F(BhtReceive, BreakWhileWaitingForEnqEndsAtOnceAndSendsNothing) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  engine.BreakReceive();
  EXPECT_EQ(engine.FileOutcome(), RESULT_ABORTED);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(BhtReceive, BreakWhileFramesAreExpectedSendsEotAndTakesTheSendersEot) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  EXPECT_EQ(Arrive(enq), ack);
  // The sender answers the break's EOT with its own, which arrives while the break pumps.
  host.SetPumpHook([&] {
    const auto sent = host.Sent();
    if (!sent.empty() && sent.back() == bht::EOT) {
      host.Deliver(eot);
      engine.OnBytesArrived();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  engine.BreakReceive();
  host.SetPumpHook({});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(engine.FileOutcome(), RESULT_ABORTED);
  EXPECT_EQ(SentText(), eot + ack);
  engine.EndReceive();
}

TEST_F(BhtReceive, BreakWithASilentSenderEndsAfterTheClosingWait) {
  host.UseVirtualClock();
  ASSERT_EQ(engine.BeginBufferReceive(PathOf("f")), 0);
  host.Deliver(enq);
  engine.OnBufferBytesArrived();
  host.TakeSent();
  const std::int64_t start = host.NowMilliseconds();
  engine.BreakReceive();
  // The closing wait's 10 ms passes, until the 5 s timeout has run out.
  const std::int64_t waited = host.NowMilliseconds() - start;
  EXPECT_GE(waited, 5000);
  EXPECT_LE(waited, 5010);
  EXPECT_EQ(engine.BufferOutcome(), RESULT_ABORTED);
  EXPECT_EQ(SentText(), eot);
  engine.EndReceive();
}

// The one-shot timeout is one per process: another control's closing wait may hold it. A
// break still ends this receive (it used to find the timeout running and do nothing, and the
// receive then waited for its sender for ever); a second break changes nothing.
TEST_F(BhtReceive, BreakEndsTheReceiveWhileAnotherClosingWaitHoldsTheTimeout) {
  ASSERT_EQ(engine.BeginReceive(PathOf("f")), 0);
  host.StartTimeout(5000);
  engine.BreakReceive();
  EXPECT_EQ(engine.FileOutcome(), RESULT_ABORTED);
  engine.BreakReceive();
  EXPECT_TRUE(host.Sent().empty());
  host.StopTimeout();
}

class BhtBufferReceive : public BhtReceive {
 protected:
  void SetUp() override {
    BhtReceive::SetUp();
    host.bhtUseBuffer = true;
    ASSERT_EQ(engine.BeginBufferReceive(""), 0);
  }
};

TEST_F(BhtBufferReceive, CountFileThenDataFilesOfTwoAndOneRecords) {
  const CBhtSendScript script{{File("COUNT", {5, 3}, {"00099abc", "00003xyz"}),
                               File("DATA1", {4}, {"r1r1", "r2r2"}), File("DATA2", {4}, {"r3r3"})}};
  const auto report = Play(script, CFakeBhtLine::Side::BUFFER_RECEIVE);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.filesCompleted, 3);
  EXPECT_EQ(engine.BufferOutcome(), RESULT_OK);
  engine.EndReceive();
  EXPECT_EQ(host.bhtData.Text(), "r1r1r2r2r3r3");  // the count file's records are not in it
  EXPECT_EQ(host.progressTotal, 3);
}

TEST_F(BhtBufferReceive, CountOfZeroStillTakesOneDataFile) {
  const CBhtSendScript script{{File("COUNT", {5}, {"none!"}), File("DATA1", {2}, {"ab", "cd"})}};
  const auto report = Play(script, CFakeBhtLine::Side::BUFFER_RECEIVE);
  EXPECT_EQ(report.filesCompleted, 2);
  EXPECT_EQ(engine.BufferOutcome(), RESULT_OK);
  EXPECT_EQ(host.bhtData.Text(), "abcd");
}

TEST_F(BhtBufferReceive, EotOutOfTurnInADataFileEndsTheWholeReceive) {
  CBhtSendFile data = File("DATA1", {2}, {"ab", "cd"});
  data.eotInsteadOfFrame = 2;
  const auto report =
      Play({{File("COUNT", {5}, {"00002"}), data}}, CFakeBhtLine::Side::BUFFER_RECEIVE);
  EXPECT_EQ(report.filesCompleted, 1);
  EXPECT_EQ(engine.BufferOutcome(), RESULT_PEER_ENDED);
}

}  // namespace
}  // namespace pelmora::testing
