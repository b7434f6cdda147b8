// The BHT send through the engine interface, on the fake host's virtual clock: the terminal
// answers on the engine's own thread as each block goes out (tests/bht/bht_virtual_terminal.h),
// so every 100 ms pass and every 3.1 s silence takes no wall time, and the times of the
// exchange can be checked exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "bht/bht_engine.h"
#include "bht/bht_wire.h"
#include "bht/buffer_text.h"
#include "testing/scratch_dir.h"
#include "tests/bht/bht_virtual_terminal.h"
#include "tests/bht/bht_wire_text.h"

namespace pelmora::testing {
namespace {

using A = CBhtAnswer;

// The virtual time after which the watchdog breaks a send and fails the test.
constexpr std::int64_t WATCHDOG_MS = 10 * 60 * 1000;

std::string Records(int count, int length) {
  std::string data;
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < length; ++i) data.push_back(static_cast<char>((r * 31 + i * 7) & 0xFF));
  }
  return data;
}

class BhtSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    host.UseVirtualClock();
    host.SetArrivalHandler([this] { return engine->OnBytesArrived(); });
  }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = scratch.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string SentText() const {
    const auto sent = host.Sent();
    return std::string(sent.begin(), sent.end());
  }

  // Runs on the test thread: the whole send against the virtual terminal. eachPass runs in
  // every pump of the send and may break it (Break); the watchdog breaks a send that runs past
  // WATCHDOG_MS of virtual time and fails the test.
  int RunSend(const std::string& path, const std::string& name, std::vector<std::int32_t> sizes,
              const CBhtReceiveScript& script, CBhtReceivedFile* received = nullptr,
              const std::function<void()>& eachPass = {}) {
    engine = std::make_unique<CBhtEngine>();
    token = std::make_shared<CCancelToken>();
    CTransferRequest request;
    request.code = TRANSFER_BHT;
    request.path = path;
    request.transmissionName = name;
    request.fieldSizes = std::move(sizes);
    request.cancel = token;
    CVirtualBhtTerminal terminal(host, script);
    bool watchdog = false;
    host.SetPumpHook([&] {
      if (eachPass) eachPass();
      if (!watchdog && host.NowMilliseconds() > WATCHDOG_MS) {
        watchdog = true;
        Break();
      }
    });
    const int result = engine->Send(host, request);
    host.SetPumpHook({});
    EXPECT_FALSE(watchdog) << "watchdog: the send did not end";
    if (received) *received = terminal.got;
    enqTimes = terminal.enqTimes;
    eotTimes = terminal.eotTimes;
    frameTimes = terminal.frameTimes;
    return result;
  }

  // What a break does: the token, then OnCancel on the host's thread.
  void Break() {
    token->Cancel();
    engine->OnCancel();
  }

  CScratchDir scratch{"bht-send"};
  CFakeTransferHost host;
  std::unique_ptr<CBhtEngine> engine = std::make_unique<CBhtEngine>();
  std::shared_ptr<CCancelToken> token;
  std::vector<std::int64_t> enqTimes;
  std::vector<std::int64_t> eotTimes;
  std::vector<std::int64_t> frameTimes;
};

TEST_F(BhtSend, FileOfTwoRecords) {
  const std::string data = Records(2, 15);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("stock.dat", data), "stock", {10, 5}, {}, &got), RESULT_OK);
  EXPECT_EQ(got.heading, CBhtFrames::Heading("STOCK", 2, {10, 5}));
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0] + got.records[1], data);
  EXPECT_EQ(got.enqs, 1);
  EXPECT_EQ(got.eots, 1);
  // ENQ, heading, two data frames, EOT: nothing else went out.
  EXPECT_EQ(SentText(), Wire(bht::ENQ) + got.heading + CBhtFrames::Data(data.substr(0, 15)) +
                            CBhtFrames::Data(data.substr(15, 15)) + Wire(bht::EOT));
  EXPECT_EQ(host.progressTotal, 2);
  EXPECT_EQ(host.progressCount, 2);  // the heading and every record but the last
  EXPECT_FALSE(engine->RunsOnHostThread());
}

// Every pass of the send is the terminal's 100 ms timing: a prescribed pause, never a wait that
// an arrival shortens, and BHT has no turnaround pauses to leave out. One record: ENQ, heading,
// record and EOT, each followed by the one pass that finds its answer.
TEST_F(BhtSend, PrescribedPausesOfOneSmallSendInOrder) {
  for (const bool turnaround : {true, false}) {
    SCOPED_TRACE(turnaround ? "turnaround pauses on" : "turnaround pauses off");
    CFakeTransferHost fresh;
    fresh.UseVirtualClock();
    fresh.turnaroundPauses = turnaround;
    CBhtEngine one;
    fresh.SetArrivalHandler([&] { return one.OnBytesArrived(); });
    CVirtualBhtTerminal terminal(fresh, {});
    CTransferRequest request;
    request.code = TRANSFER_BHT;
    request.path = WriteFile("one.dat", "abc");
    request.transmissionName = "ONE";
    request.fieldSizes = {3};
    request.cancel = std::make_shared<CCancelToken>();
    EXPECT_EQ(one.Send(fresh, request), RESULT_OK);
    EXPECT_EQ(fresh.Pauses(), (std::vector<std::uint32_t>{100, 100, 100, 100}));
    for (const auto& step : fresh.Steps()) {
      EXPECT_EQ(step.kind, CFakeTransferHost::CStepKind::PAUSE);
    }
    EXPECT_EQ(fresh.NowMilliseconds(), 400);
    EXPECT_EQ(terminal.got.records, std::vector<std::string>{"abc"});
  }
}

TEST_F(BhtSend, RecordsLongerThanTheStagingAreasGoOutWhole) {
  const std::vector<std::int32_t> sizes(25, 99);  // 2475-byte records
  const std::string data = Records(3, 2475);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("long.dat", data), "LONG", sizes, {}, &got), RESULT_OK);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0] + got.records[1] + got.records[2], data);
  EXPECT_EQ(got.badFrames, 0);
}

TEST_F(BhtSend, BufferSendDecodesTheText) {
  const std::string data = std::string(
      "\x00\x01\x02\x03\x04\x05"
      "ABCDEF",
      12);
  host.bhtUseBuffer = true;
  host.bhtBufferText = EncodeBufferText(data);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend("", "buf", {4, 2}, {}, &got), RESULT_OK);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0] + got.records[1], data);
  EXPECT_EQ(host.bhtData.Text(), data);  // the decoded data stays
}

TEST_F(BhtSend, RefusalsBeforeAnyTraffic) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> sizes;
    std::string name;
    std::size_t fileBytes;  // 0 with path "": no file at all
    bool buffer;
    int expected;
  };
  const std::vector<std::int32_t> hundredFields(100, 1);
  const Case cases[] = {
      {"less than one record", {10, 5}, "A", 14, false, RESULT_NOT_HANDLED},
      {"name of 13 characters", {10, 5}, "ABCDEFGHIJKLM", 100, false, RESULT_NAME_REFUSED},
      {"empty buffer", {10, 5}, "A", 0, true, RESULT_NOT_HANDLED},
      {"missing file", {10, 5}, "A", 0, false, RESULT_FILE_OPEN_FAILED},
      {"no fields", {}, "A", 100, false, RESULT_NOT_HANDLED},
      {"fields of 0 bytes only", {0, 0}, "A", 100, false, RESULT_NOT_HANDLED},
      {"field size above 99", {100}, "A", 1000, false, RESULT_NOT_HANDLED},
      {"negative field size", {20, -5}, "A", 1000, false, RESULT_NOT_HANDLED},
      {"more than 99 fields", hundredFields, "A", 1000, false, RESULT_NOT_HANDLED},
      {"more than 99999 records", {1}, "A", 100000, false, RESULT_NOT_HANDLED},
      // Whole records only: the rest would be lost without a word (it used to be).
      {"3400 bytes of 15-byte records", {10, 5}, "A", 3400, false, RESULT_BHT_PARTIAL_RECORD},
      {"two records and 10 bytes", {10, 5}, "A", 40, false, RESULT_BHT_PARTIAL_RECORD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.bhtUseBuffer = c.buffer;
    host.bhtBufferText.clear();
    host.TakeSent();
    const std::string path = c.buffer           ? ""
                             : c.fileBytes == 0 ? scratch.File("absent")
                                                : WriteFile("f", std::string(c.fileBytes, 'x'));
    EXPECT_EQ(RunSend(path, c.name, c.sizes, {}), c.expected);
    EXPECT_TRUE(host.Sent().empty());
  }
}

TEST_F(BhtSend, NinetyNineFieldsAreTheMostAHeadingCarries) {
  // The largest declaration a heading can carry is sent; refused only beyond it.
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("wide.dat", Records(2, 99)), "WIDE", std::vector<std::int32_t>(99, 1),
                    {}, &got),
            RESULT_OK);
  EXPECT_EQ(got.fieldSizes.size(), 99u);
  EXPECT_EQ(got.records.size(), 2u);
}

TEST_F(BhtSend, TerminalThatAnswersEveryEnqWithNak) {
  CBhtReceiveScript script;
  script.enqAnswers.assign(20, A::NAK);
  EXPECT_EQ(RunSend(WriteFile("f", Records(3, 15)), "F", {10, 5}, script), RESULT_TERMINAL_SILENT);
  EXPECT_EQ(SentText(), std::string(10, static_cast<char>(bht::ENQ)) + Wire(bht::EOT));
}

TEST_F(BhtSend, SilentTerminalIsAskedEvery3_1SecondsUntilABreak) {
  CBhtReceiveScript script;
  script.enqAnswers.assign(100, A::SILENCE);
  bool broken = false;
  const int result = RunSend(WriteFile("f", Records(3, 15)), "F", {10, 5}, script, nullptr, [&] {
    if (!broken && host.NowMilliseconds() > 7000) {
      broken = true;
      Break();
    }
  });
  EXPECT_EQ(result, RESULT_ABORTED);
  EXPECT_EQ(SentText(), Wire(bht::ENQ, bht::ENQ, bht::ENQ, bht::EOT));
  EXPECT_EQ(enqTimes, (std::vector<std::int64_t>{0, 3100, 6200}));
  // The break is seen at the end of the pass it came in.
  ASSERT_EQ(eotTimes.size(), 1u);
  EXPECT_EQ(eotTimes[0], 7100);
}

TEST_F(BhtSend, RecordNakedElevenTimesEndsThroughTheClosingExchange) {
  CBhtReceiveScript script;
  script.frameAnswers[1].assign(11, A::NAK);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("f", Records(3, 15)), "F", {10, 5}, script, &got),
            RESULT_TERMINAL_SILENT);
  EXPECT_EQ(got.frames, 1 + 11);  // the heading, then the first record and its 10 resends
  EXPECT_EQ(got.eots, 1);         // the closing EOT, acknowledged
  EXPECT_TRUE(got.records.empty());
}

TEST_F(BhtSend, EotInsteadOfAnAnswerEndsWith41AndNoEotBack) {
  CBhtReceiveScript script;
  script.frameAnswers[2] = {A::EOT};
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("f", Records(3, 15)), "F", {10, 5}, script, &got), RESULT_PEER_ENDED);
  EXPECT_EQ(got.eots, 0);
  EXPECT_EQ(got.records.size(), 1u);
}

TEST_F(BhtSend, AfterASilenceTheAnswerToEnqDecides) {
  const std::string data = "abcdefghi";
  {
    SCOPED_TRACE("ACK: the record counts as taken");
    CBhtReceiveScript script;
    script.frameAnswers[2] = {A::SILENCE};
    CBhtReceivedFile got;
    EXPECT_EQ(RunSend(WriteFile("f", data), "F", {3}, script, &got), RESULT_OK);
    EXPECT_EQ(got.queries, 1);
    ASSERT_EQ(got.records.size(), 3u);
    EXPECT_EQ(got.records[0] + got.records[1] + got.records[2], data);
    EXPECT_EQ(got.frames, 4);  // nothing was sent twice
    // The ENQ after a silence of 31 passes: record 2 went out at 300 ms.
    ASSERT_EQ(enqTimes.size(), 2u);
    EXPECT_EQ(enqTimes[1], 300 + 3100);
  }
  host.TakeSent();
  {
    SCOPED_TRACE("NAK: the record goes out again");
    CBhtReceiveScript script;
    script.frameAnswers[2] = {A::SILENCE};
    script.queryAnswer = A::NAK;
    CBhtReceivedFile got;
    EXPECT_EQ(RunSend(WriteFile("f", data), "F", {3}, script, &got), RESULT_OK);
    ASSERT_EQ(got.records.size(), 3u);
    EXPECT_EQ(got.records[0] + got.records[1] + got.records[2], data);
    EXPECT_EQ(got.frames, 5);  // record 2 twice
  }
}

TEST_F(BhtSend, ClosingWaitsForTheAckToItsOwnEot) {
  CBhtReceiveScript script;
  script.eotAnswer = A::SILENCE;
  CBhtReceivedFile got;
  std::int64_t start = -1;
  const int result = RunSend(WriteFile("f", Records(1, 5)), "F", {5}, script, &got, [&] {
    if (start < 0) start = host.NowMilliseconds();
    if (host.NowMilliseconds() - start > 5000 && !token->IsCancelled()) Break();
  });
  // All records were acknowledged, but the EOT was not: the send was still waiting (a second
  // EOT after 3.1 s) when the break came, and a break then still gives 50.
  EXPECT_EQ(result, RESULT_ABORTED);
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.eots, 3);  // two closing EOTs, then the break's
  ASSERT_EQ(eotTimes.size(), 3u);
  EXPECT_EQ(eotTimes[1] - eotTimes[0], 3100);
}

// Every record acknowledged, but no ACK to any of the 11 EOTs: the terminal never confirmed
// the end, and the send is no success. (It used to report success.)
TEST_F(BhtSend, ClosingThatNoAckConfirmedEndsWith147) {
  CBhtReceiveScript script;
  script.eotAnswer = A::SILENCE;
  CBhtReceivedFile got;
  const int result = RunSend(WriteFile("f", Records(1, 5)), "F", {5}, script, &got);
  EXPECT_EQ(result, RESULT_TERMINAL_SILENT);
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.eots, 11);
  ASSERT_EQ(eotTimes.size(), 11u);
  EXPECT_EQ(eotTimes[10] - eotTimes[0], 10 * 3100);
}

// Three unexpected bytes, then the ACK: one byte is looked at per pass, so the ACK to the
// heading (sent at 100 ms) is taken after the fourth pass, and the record goes out at 500 ms.
TEST_F(BhtSend, UnexpectedBytesAreLookedAtOnePerPass) {
  CBhtReceiveScript script;
  script.frameAnswers[0] = {A::SILENCE};  // the heading gets the bytes below instead
  host.DeliverAt(150, std::vector<std::uint8_t>{'x', 'y', 'z', 0x06});
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("f", "abc"), "F", {3}, script, &got), RESULT_OK);
  EXPECT_EQ(frameTimes, (std::vector<std::int64_t>{100, 500}));
  EXPECT_EQ(got.frames, 2);  // the heading was not sent again
}

}  // namespace
}  // namespace pelmora::testing
