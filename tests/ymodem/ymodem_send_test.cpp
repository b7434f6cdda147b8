// SendBatch against a scripted receiver on the fake host.
#include <filesystem>

#include "tests/ymodem/ymodem_engine_fixture.h"

namespace pelmora::testing {
namespace {

const Bytes ACK_C = {YMODEM_ACK, YMODEM_C};
const Bytes CAN_CAN = {YMODEM_CAN, YMODEM_CAN};
const Bytes CAN_FOUR = {YMODEM_CAN, YMODEM_CAN, YMODEM_CAN, YMODEM_CAN};

class YModemSend : public YModemEngineTest {
 protected:
  // Plays the receiver for one file up to its EOT: C, block 0 answered, data blocks ACKed.
  // Returns the data blocks as sent.
  std::vector<Bytes> ReceiveFile(const std::string& name, const Bytes& content, bool first) {
    if (first) RequestHeader();
    Bytes header = Expect(133);
    EXPECT_EQ(header, MakeHeader(name, std::to_string(content.size()))) << name;
    Feed(ACK_C);
    std::vector<Bytes> blocks;
    std::size_t count = (content.size() + 1023) / 1024;  // an empty file has none
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(Expect(1029));
      Feed(YMODEM_ACK);
    }
    EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
    return blocks;
  }
};

TEST_F(YModemSend, OneFileWithNakedFirstEot) {
  Bytes content = Random(300, 1);
  StartSend(WriteFile("A.TXT", content));
  std::vector<Bytes> blocks = ReceiveFile("A.TXT", content, true);
  Bytes padded = content;
  padded.resize(1024, 0xFF);
  EXPECT_EQ(blocks.at(0), MakeBlock(YMODEM_STX, 1, padded));
  Feed(YMODEM_NAK);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
  Feed(ACK_C);
  EXPECT_EQ(Expect(133), MakeEndOfBatch());
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
  // Block 0, one data block and the end-of-batch block.
  EXPECT_EQ(host.progressCount, 3);
  EXPECT_DOUBLE_EQ(host.progressTotal, 300 / 1024.0);
}

// An empty file: block 0 announces size 0 and the EOT follows it at once.
TEST_F(YModemSend, EmptyFileAndAckWithCAfterTheFirstEot) {
  StartSend(WriteFile("E", {}));
  std::vector<Bytes> blocks = ReceiveFile("E", {}, true);
  EXPECT_TRUE(blocks.empty());
  Feed(ACK_C);
  EXPECT_EQ(Expect(133), MakeEndOfBatch());
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
}

TEST_F(YModemSend, NakResendsTheSameBlockAndStrayBytesAreDropped) {
  Bytes content = Random(2048, 2);
  StartSend(WriteFile("N.BIN", content));
  RequestHeader(Bytes{0x11, 0x43});  // noise before the C
  Bytes header = Expect(133);
  Feed(Bytes{YMODEM_ACK});  // an ACK without C is not an acceptance
  Feed(Bytes{YMODEM_NAK, YMODEM_C});
  EXPECT_EQ(Expect(133), header);
  Feed(ACK_C);
  Bytes first = Expect(1029);
  for (int i = 0; i < 3; ++i) {
    Feed(YMODEM_NAK);
    EXPECT_EQ(Expect(1029), first);
  }
  Feed(Bytes{0x43, 0x43, 0x55, YMODEM_ACK});
  Bytes second = Expect(1029);
  EXPECT_EQ(second[1], 2);
  EXPECT_EQ(Bytes(second.begin() + 3, second.begin() + 1027),
            Bytes(content.begin() + 1024, content.end()));
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
  Feed(ACK_C);
  Bytes end = Expect(133);
  Feed(YMODEM_NAK);
  EXPECT_EQ(Expect(133), end);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
}

TEST_F(YModemSend, ListIsSentInOrderAndKept) {
  Bytes a = Random(1025, 3);
  Bytes b = Random(1, 4);
  engine.AddFile(WriteFile("ONE.BIN", a));
  engine.AddFile(WriteFile("TWO.BIN", b));
  StartSend("");
  ReceiveFile("ONE.BIN", a, true);
  Feed(YMODEM_NAK);
  Expect(1);
  Feed(ACK_C);
  std::vector<Bytes> blocks = ReceiveFile("TWO.BIN", b, false);
  EXPECT_EQ(blocks.at(0)[1], 1);  // numbering restarts for each file
  Feed(ACK_C);
  EXPECT_EQ(Expect(133), MakeEndOfBatch());
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
  EXPECT_EQ(engine.GetFileCount(), 2);
}

// A receiver that has left without a word: the end-of-batch block goes out three more times,
// three seconds apart, and the batch, every file of which was acknowledged, counts as sent.
TEST_F(YModemSend, SilentReceiverAfterTheLastFile) {
  StartSend(WriteFile("Q", Random(5, 13)));
  ReceiveFile("Q", Random(5, 13), true);
  Feed(ACK_C);
  Bytes end = Expect(133);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Expect(133, 4s), end) << i;
  EXPECT_EQ(Finish(5s), RESULT_OK);
}

TEST_F(YModemSend, EmptyListFailsAtOnce) {
  StartSend("");
  EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_EQ(host.refreshCount, 0);  // no ResetProgress either
}

TEST_F(YModemSend, NameOfTwelveIsSentThirteenIsRefused) {
  StartSend(WriteFile("ABCDEFGH.XYZ", Random(10, 5)));
  RequestHeader();
  Bytes header = Expect(133);
  EXPECT_EQ(Bytes(header.begin() + 3, header.begin() + 15), Text("ABCDEFGH.XYZ"));
  EXPECT_EQ(Abort(), RESULT_ABORTED);

  finished = false;
  cursor = host.Sent().size();
  StartSend(WriteFile("ABCDEFGHI.XYZ", Random(10, 5)));
  EXPECT_EQ(Finish(), RESULT_NAME_REFUSED);
  EXPECT_EQ(host.Sent().size(), cursor);
}

TEST_F(YModemSend, UnopenableSecondFileEndsWith44AfterTheFirst) {
  Bytes a = Random(100, 6);
  engine.AddFile(WriteFile("A.BIN", a));
  engine.AddFile((directory / "out" / "MISSING").string());
  engine.AddFile(WriteFile("C.BIN", a));
  StartSend("");
  ReceiveFile("A.BIN", a, true);
  Feed(ACK_C);
  EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(SentWithin(50ms).empty());  // no end-of-batch block, no CAN
}

TEST_F(YModemSend, FileOf2GiBIsRefusedBeforeAnyTraffic) {
  std::string path = WriteFile("HUGE.BIN", {});
  std::filesystem::resize_file(path, 0x80000000ull);
  StartSend(path);
  EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(host.Sent().empty());
}

// Windows refuses to shorten a file that the send holds open without sharing.
#ifndef _WIN32
TEST_F(YModemSend, FileShortenedWhileSentEndsWith47) {
  std::string path = WriteFile("S.BIN", Random(3000, 7));
  StartSend(path);
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  Expect(1029);
  std::filesystem::resize_file(path, 1500);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_FILE_READ_FAILED);
  EXPECT_TRUE(SentWithin(50ms).empty());
}
#endif

// One CAN from the receiver ends the send with 41 after four CANs, wherever it comes.
TEST_F(YModemSend, OneCanAtEveryStage) {
  enum Stage { HEADER, DATA, EOT, END_OF_BATCH };
  for (Stage stage : {HEADER, DATA, EOT, END_OF_BATCH}) {
    SCOPED_TRACE(stage);
    finished = false;
    cursor = 0;
    host.TakeSent();
    StartSend(WriteFile("X", Random(10, 8)));
    RequestHeader();
    Expect(133);
    if (stage != HEADER) {
      Feed(ACK_C);
      Expect(1029);
    }
    if (stage != HEADER && stage != DATA) {
      Feed(YMODEM_ACK);
      Expect(1);
    }
    if (stage == END_OF_BATCH) {
      Feed(ACK_C);
      Expect(133);
    }
    Feed(YMODEM_CAN);
    EXPECT_EQ(Finish(), RESULT_PEER_ENDED);
    EXPECT_EQ(Expect(4), CAN_FOUR);
  }
}

TEST_F(YModemSend, BreakWhileWaitingForTheFirstCSendsNothing) {
  StartSend(WriteFile("W", Random(10, 9)));
  EXPECT_TRUE(SentWithin(100ms).empty());
  EXPECT_EQ(Abort(), RESULT_ABORTED);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(YModemSend, BreakDuringDataSendsTwoCans) {
  StartSend(WriteFile("W", Random(5000, 10)));
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  Expect(1029);
  EXPECT_EQ(Abort(), RESULT_ABORTED);
  EXPECT_EQ(Expect(2), CAN_CAN);
  EXPECT_TRUE(SentWithin(20ms).empty());
}

TEST_F(YModemSend, AckWithoutCAfterBlockZeroKeepsWaiting) {
  StartSend(WriteFile("W", Random(10, 11)));
  RequestHeader();
  Expect(133);
  Feed(YMODEM_ACK);
  EXPECT_TRUE(SentWithin(300ms).empty());
  EXPECT_FALSE(finished);
  EXPECT_EQ(Abort(), RESULT_ABORTED);
}

}  // namespace
}  // namespace pelmora::testing
