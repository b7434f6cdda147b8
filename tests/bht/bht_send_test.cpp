// The BHT send against the scripted terminal on the fake host: the send runs on a worker
// thread, the terminal answers on the test thread as the host's thread would.
#include <gtest/gtest.h>

#include "bht/bht_wire.h"
#include "bht/buffer_text.h"
#include "tests/bht/bht_fixture.h"

namespace pelmora::testing {
namespace {

using A = CBhtAnswer;

class BhtSend : public CBhtTest {};

std::string Records(int count, int length) {
  std::string data;
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < length; ++i) data.push_back(static_cast<char>((r * 31 + i * 7) & 0xFF));
  }
  return data;
}

TEST_F(BhtSend, FileOfTwoRecords) {
  Declare({10, 5});
  const std::string data = Records(2, 15);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("stock.dat", data), "stock", {}, &got), RESULT_OK);
  EXPECT_EQ(got.heading, CBhtFrames::Heading("STOCK", 2, {10, 5}));
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0] + got.records[1], data);
  EXPECT_EQ(got.enqs, 1);
  EXPECT_EQ(got.eots, 1);
  // ENQ, heading, two data frames, EOT: nothing else went out.
  EXPECT_EQ(SentText(), "\x05" + got.heading + CBhtFrames::Data(data.substr(0, 15)) +
                            CBhtFrames::Data(data.substr(15, 15)) + "\x04");
  EXPECT_EQ(host.progressTotal, 2);
  EXPECT_EQ(host.progressCount, 2);  // the heading and every record but the last
  EXPECT_FALSE(engine.sendActive);
}

TEST_F(BhtSend, RecordsLongerThanTheStagingAreasGoOutWhole) {
  Declare({99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99});  // 2475-byte records
  const std::string data = Records(3, 2475);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("long.dat", data), "LONG", {}, &got), RESULT_OK);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0] + got.records[1] + got.records[2], data);
  EXPECT_EQ(got.badFrames, 0);
}

TEST_F(BhtSend, BufferSendDecodesTheText) {
  Declare({4, 2});
  const std::string data = std::string(
      "\x00\x01\x02\x03\x04\x05"
      "ABCDEF",
      12);
  host.bhtUseBuffer = true;
  host.bhtBufferText = EncodeBufferText(data);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend("", "buf", {}, &got), RESULT_OK);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0] + got.records[1], data);
  EXPECT_EQ(host.bhtData, data);  // the decoded data stays
}

TEST_F(BhtSend, RefusalsBeforeAnyTraffic) {
  struct Case {
    const char* what;
    std::vector<int> sizes;
    std::string name;
    std::size_t fileBytes;  // 0 with path "": no file at all
    bool buffer;
    int expected;
  };
  const std::vector<int> hundredFields(100, 1);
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
    engine.ClearFieldSizes();
    for (int size : c.sizes) engine.AddFieldSize(size);
    host.bhtUseBuffer = c.buffer;
    host.bhtBufferText.clear();
    host.TakeSent();
    const std::string path = c.buffer           ? ""
                             : c.fileBytes == 0 ? PathOf("absent")
                                                : WriteFile("f", std::string(c.fileBytes, 'x'));
    EXPECT_EQ(engine.Send(path, c.name), c.expected);
    EXPECT_TRUE(host.Sent().empty());
    EXPECT_FALSE(engine.sendActive);
  }
}

TEST_F(BhtSend, NinetyNineFieldsAreTheMostAHeadingCarries) {
  // The largest declaration a heading can carry is sent; refused only beyond it.
  const std::vector<int> sizes(99, 1);
  engine.ClearFieldSizes();
  for (int size : sizes) engine.AddFieldSize(size);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("wide.dat", Records(2, 99)), "WIDE", {}, &got), RESULT_OK);
  EXPECT_EQ(got.fieldSizes.size(), 99u);
  EXPECT_EQ(got.records.size(), 2u);
}

TEST_F(BhtSend, TerminalThatAnswersEveryEnqWithNak) {
  Declare({10, 5});
  CBhtReceiveScript script;
  script.enqAnswers.assign(20, A::NAK);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("f", Records(3, 15)), "F", script, &got), RESULT_TERMINAL_SILENT);
  EXPECT_EQ(SentText(), std::string(10, '\x05') + "\x04");
}

TEST_F(BhtSend, SilentTerminalIsAskedEvery3_1SecondsUntilABreak) {
  Declare({10, 5});
  CBhtReceiveScript script;
  script.enqAnswers.assign(100, A::SILENCE);
  const auto start = std::chrono::steady_clock::now();
  const int result =
      RunSend(WriteFile("f", Records(3, 15)), "F", script, nullptr, std::chrono::seconds(20), [&] {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(3500)) {
          engine.finished = true;  // what BreakTransmission does
        }
      });
  EXPECT_EQ(result, RESULT_ABORTED);
  EXPECT_EQ(SentText(), "\x05\x05\x04");
}

TEST_F(BhtSend, RecordNakedElevenTimesEndsThroughTheClosingExchange) {
  Declare({10, 5});
  CBhtReceiveScript script;
  script.frameAnswers[1].assign(11, A::NAK);
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("f", Records(3, 15)), "F", script, &got), RESULT_TERMINAL_SILENT);
  EXPECT_EQ(got.frames, 1 + 11);  // the heading, then the first record and its 10 resends
  EXPECT_EQ(got.eots, 1);         // the closing EOT, acknowledged
  EXPECT_TRUE(got.records.empty());
}

TEST_F(BhtSend, EotInsteadOfAnAnswerEndsWith41AndNoEotBack) {
  Declare({10, 5});
  CBhtReceiveScript script;
  script.frameAnswers[2] = {A::EOT};
  CBhtReceivedFile got;
  EXPECT_EQ(RunSend(WriteFile("f", Records(3, 15)), "F", script, &got), RESULT_PEER_ENDED);
  EXPECT_EQ(got.eots, 0);
  EXPECT_EQ(got.records.size(), 1u);
}

TEST_F(BhtSend, AfterASilenceTheAnswerToEnqDecides) {
  Declare({3});
  const std::string data = "abcdefghi";
  {
    SCOPED_TRACE("ACK: the record counts as taken");
    CBhtReceiveScript script;
    script.frameAnswers[2] = {A::SILENCE};
    CBhtReceivedFile got;
    EXPECT_EQ(RunSend(WriteFile("f", data), "F", script, &got), RESULT_OK);
    EXPECT_EQ(got.queries, 1);
    ASSERT_EQ(got.records.size(), 3u);
    EXPECT_EQ(got.records[0] + got.records[1] + got.records[2], data);
    EXPECT_EQ(got.frames, 4);  // nothing was sent twice
  }
  host.TakeSent();
  {
    SCOPED_TRACE("NAK: the record goes out again");
    CBhtReceiveScript script;
    script.frameAnswers[2] = {A::SILENCE};
    script.queryAnswer = A::NAK;
    CBhtReceivedFile got;
    EXPECT_EQ(RunSend(WriteFile("f", data), "F", script, &got), RESULT_OK);
    ASSERT_EQ(got.records.size(), 3u);
    EXPECT_EQ(got.records[0] + got.records[1] + got.records[2], data);
    EXPECT_EQ(got.frames, 5);  // record 2 twice
  }
}

TEST_F(BhtSend, ClosingWaitsForTheAckToItsOwnEot) {
  Declare({5});
  CBhtReceiveScript script;
  script.eotAnswer = A::SILENCE;
  const auto start = std::chrono::steady_clock::now();
  CBhtReceivedFile got;
  const int result =
      RunSend(WriteFile("f", Records(1, 5)), "F", script, &got, std::chrono::seconds(30), [&] {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
          engine.finished = true;
        }
      });
  // All records were acknowledged, but the EOT was not: the send was still waiting (a second
  // EOT after 3.1 s) when the break came, and a break then still gives 50.
  EXPECT_EQ(result, RESULT_ABORTED);
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.eots, 3);  // two closing EOTs, then the break's
}

// Every record acknowledged, but no ACK to any of the 11 EOTs: the terminal never confirmed
// the end, and the send is no success. (It used to report success.)
TEST_F(BhtSend, ClosingThatNoAckConfirmedEndsWith147) {
  Declare({5});
  CBhtReceiveScript script;
  script.eotAnswer = A::SILENCE;
  CBhtReceivedFile got;
  const int result =
      RunSend(WriteFile("f", Records(1, 5)), "F", script, &got, std::chrono::seconds(60));
  EXPECT_EQ(result, RESULT_TERMINAL_SILENT);
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.eots, 11);
}

}  // namespace
}  // namespace pelmora::testing
