// SendBatch against a scripted receiver on the fake host.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/ymodem/ymodem_engine_fixture.h"

namespace pelmora::testing {
namespace {

const Bytes ACK_C = {YMODEM_ACK, YMODEM_C};
const Bytes CAN_CAN = {YMODEM_CAN, YMODEM_CAN};
const Bytes CAN_FOUR = {YMODEM_CAN, YMODEM_CAN, YMODEM_CAN, YMODEM_CAN};

// The size field of block 0 for a file: its size, then its modification time (seconds since
// 1970) and its mode (file type and permission bits), both in octal.
std::string SizeField(const std::string& path) {
  namespace fs = std::filesystem;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch());
  const unsigned mode = 0100000u | (static_cast<unsigned>(fs::status(path).permissions()) & 0777u);
  char text[64];
  std::snprintf(text, sizeof text, "%llu %llo %o",
                static_cast<unsigned long long>(fs::file_size(path)),
                static_cast<unsigned long long>(seconds.count()), mode);
  return text;
}

class YModemSend : public YModemEngineTest {
 protected:
  std::string Out(const std::string& name) const { return (directory / "out" / name).string(); }

  // Plays the receiver for one file up to its EOT: C, block 0 answered, data blocks ACKed.
  // Returns the data blocks as sent.
  std::vector<Bytes> ReceiveFile(const std::string& name, const Bytes& content, bool first) {
    if (first) RequestHeader();
    Bytes header = Expect(133);
    EXPECT_EQ(header, MakeHeader(name, SizeField(Out(name)))) << name;
    EXPECT_EQ(std::filesystem::file_size(Out(name)), content.size());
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
  Bytes content = Random(3072, 2);
  StartSend(WriteFile("N.BIN", content));
  RequestHeader(Bytes{0x11, 0x43});  // noise before the C
  Bytes header = Expect(133);
  Feed(Bytes{YMODEM_NAK, YMODEM_C});  // asked again twice at once: block 0 goes out once more
  EXPECT_EQ(Expect(133), header);
  EXPECT_TRUE(SentWithin(150ms).empty());
  Feed(ACK_C);
  Bytes first = Expect(1029);
  for (int i = 0; i < 3; ++i) {
    Feed(YMODEM_NAK);
    EXPECT_EQ(Expect(1029), first);
  }
  Feed(Bytes{0x55, YMODEM_ACK});
  Bytes second = Expect(1029);
  EXPECT_EQ(second[1], 2);
  EXPECT_EQ(Bytes(second.begin() + 3, second.begin() + 1027),
            Bytes(content.begin() + 1024, content.begin() + 2048));
  Feed(Bytes{0x43, 0x43, 0x55, YMODEM_NAK});  // C is no request for a later block
  EXPECT_EQ(Expect(1029), second);
  EXPECT_TRUE(SentWithin(150ms).empty());
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1029)[1], 3);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
  Feed(ACK_C);
  Bytes end = Expect(133);
  Feed(YMODEM_NAK);
  EXPECT_EQ(Expect(133), end);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
}

// A receiver that retries with a lone C (after a bad block 0 or a bad first data block) gets
// that block again; an ACK followed by C or NAK accepts block 0.
TEST_F(YModemSend, LoneCAsksForBlockZeroAndTheFirstDataBlockAgain) {
  Bytes content = Random(2000, 21);
  StartSend(WriteFile("R.BIN", content));
  RequestHeader();
  Bytes header = Expect(133);
  Feed(YMODEM_C);
  EXPECT_EQ(Expect(133), header);
  Feed(Bytes{YMODEM_ACK});
  EXPECT_TRUE(SentWithin(150ms).empty()) << "an ACK alone does not ask for data";
  Feed(Bytes{YMODEM_NAK});
  Bytes first = Expect(1029);
  EXPECT_EQ(first[1], 1);
  Feed(YMODEM_C);
  EXPECT_EQ(Expect(1029), first);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1029)[1], 2);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
  Feed(YMODEM_C);  // the ACK of the EOT was lost: C asks for the next block 0
  EXPECT_EQ(Expect(133), MakeEndOfBatch());
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
}

// A receiver that falls silent: the block goes out again after ten seconds.
TEST_F(YModemSend, SilenceGetsTheBlockAgainAfterTheAnswerTimeout) {
  StartSend(WriteFile("S.BIN", Random(2000, 23)));
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  Bytes first = Expect(1029);
  EXPECT_TRUE(SentWithin(9s).empty());
  EXPECT_EQ(Expect(1029, 2s), first);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1029)[1], 2);
  EXPECT_EQ(Abort(), RESULT_ABORTED);
}

// Requests without end for the same block: the send gives up and cancels. That is this side's
// decision (42), not the peer's end (41); the host hears each resend and why.
TEST_F(YModemSend, EndlessNaksCancelAfterTheRetryLimit) {
  StartSend(WriteFile("L.BIN", Random(100, 22)));
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  for (int i = 0; i < YMODEM_MAX_RETRIES; ++i) {
    ASSERT_EQ(Expect(1029).size(), 1029u) << i;
    Feed(YMODEM_NAK);
  }
  EXPECT_EQ(Finish(), RESULT_PEER_UNRESPONSIVE);
  EXPECT_EQ(Expect(2), CAN_CAN);
  const std::vector<CExchangeNote> notes = host.Notes();
  ASSERT_EQ(notes.size(), static_cast<std::size_t>(YMODEM_MAX_RETRIES));
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const bool last = i + 1 == notes.size();
    EXPECT_EQ(notes[i].kind, last ? EExchangeNote::GAVE_UP : EExchangeNote::RETRY) << i;
    EXPECT_EQ(notes[i].cause, ERetryCause::REFUSED) << i;
    EXPECT_EQ(notes[i].block, 1) << i;
    EXPECT_EQ(notes[i].name, "L.BIN") << i;
  }
}

// A receiver that takes one file (a bootloader's): it acknowledges the second block 0 and then
// echoes what it gets at its prompt, the C of the echoed name included. That C is no request:
// no data block goes out, block 0 goes again at most once per quiet spell after the echo, and
// after a few echoed answers the send gives up (42) telling what was delivered.
TEST_F(YModemSend, OneFileReceiverIsNotFloodedAndTheDeliveredFileIsTold) {
  ClearFiles();
  AddFile(WriteFile("FIRST.BIN", Random(100, 1)));
  AddFile(WriteFile("SECOND.BIN", Random(100, 2)));
  StartSend("");
  ReceiveFile("FIRST.BIN", Random(100, 1), true);
  Feed(ACK_C);
  Bytes header = Expect(133);
  Feed(YMODEM_ACK);
  std::vector<std::int64_t> resentAt;
  for (;;) {
    Feed(header);  // the prompt echoes it
    Feed(Text("\r\nUnknown command '\x01' - try 'help'\r\n=> "));
    RunUntil([this] { return host.Sent().size() > cursor; }, 30s);
    if (finished || host.Sent().size() == cursor) break;
    if (host.Sent().size() - cursor != 133) break;  // anything but block 0 again
    ASSERT_EQ(Expect(133), header);
    resentAt.push_back(Now());
  }
  EXPECT_EQ(Finish(), RESULT_PEER_UNRESPONSIVE);
  EXPECT_EQ(Expect(2), CAN_CAN) << "no data block, only the cancel";
  ASSERT_LE(resentAt.size(), 3u);
  ASSERT_GE(resentAt.size(), 1u);
  for (std::size_t i = 1; i < resentAt.size(); ++i) {
    EXPECT_GE(resentAt[i] - resentAt[i - 1], 1000) << "once per prompt interval at most";
  }
  std::vector<CExchangeNote> told;
  for (const CExchangeNote& note : host.Notes()) {
    if (note.kind != EExchangeNote::RETRY) told.push_back(note);
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].kind, EExchangeNote::FILE_DELIVERED);
  EXPECT_EQ(told[0].name, "FIRST.BIN");
  EXPECT_EQ(told[1].kind, EExchangeNote::GAVE_UP);
  EXPECT_EQ(told[1].name, "SECOND.BIN");
  EXPECT_EQ(told[1].block, 0);
  EXPECT_EQ(told[1].cause, ERetryCause::GARBAGE);
}

// A receiver of one file (XModem's) acknowledges the EOT and asks for nothing more: the file is
// delivered and the send ends with success after one answer time, with one EOT and no
// end-of-batch block.
TEST_F(YModemSend, AcknowledgedEotWithoutFurtherRequestEndsTheSend) {
  const Bytes content = Random(2000, 9);
  StartSend(WriteFile("X.BIN", content));
  ReceiveFile("X.BIN", content, true);
  Feed(YMODEM_ACK);
  const std::int64_t acked = Now();
  EXPECT_EQ(Finish(), RESULT_OK);
  EXPECT_GE(Now() - acked, 10000);
  EXPECT_LE(Now() - acked, 11000);
  EXPECT_EQ(host.Sent().size(), cursor) << "no second EOT, no end-of-batch block";
  const std::vector<CExchangeNote> notes = host.Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].kind, EExchangeNote::FILE_DELIVERED);
  EXPECT_EQ(notes[1].kind, EExchangeNote::NO_NEXT_REQUEST);
  EXPECT_EQ(notes[1].name, "X.BIN");
}

// In a batch, an EOT acknowledged without a request for the next file goes once more (the
// request may have been lost); acknowledged and unanswered again, the send gives up (42),
// telling that the first file was delivered.
TEST_F(YModemSend, AcknowledgedEotWithoutRequestInABatchIsRepeatedOnceThenGivenUp) {
  ClearFiles();
  const Bytes first = Random(100, 1);
  AddFile(WriteFile("FIRST.BIN", first));
  AddFile(WriteFile("SECOND.BIN", Random(100, 2)));
  StartSend("");
  ReceiveFile("FIRST.BIN", first, true);
  Feed(YMODEM_ACK);
  EXPECT_EQ(Expect(1, 11s), Bytes{YMODEM_EOT}) << "the EOT once more";
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_PEER_UNRESPONSIVE);
  EXPECT_EQ(Expect(2), CAN_CAN);
  const std::vector<CExchangeNote> notes = host.Notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].kind, EExchangeNote::RETRY);
  EXPECT_EQ(notes[0].cause, ERetryCause::TIMEOUT);
  EXPECT_EQ(notes[1].kind, EExchangeNote::FILE_DELIVERED);
  EXPECT_EQ(notes[2].kind, EExchangeNote::GAVE_UP);
  EXPECT_EQ(notes[2].block, -1);
  EXPECT_EQ(notes[2].name, "FIRST.BIN");
}

TEST_F(YModemSend, ListIsSentInOrderAndKept) {
  Bytes a = Random(1025, 3);
  Bytes b = Random(1, 4);
  AddFile(WriteFile("ONE.BIN", a));
  AddFile(WriteFile("TWO.BIN", b));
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
}

// A receiver that has left without a word (rb does so): after a second and a half of silence
// the batch, every file of which was acknowledged, counts as sent; a C in that time (the block
// was damaged) gets the block again.
TEST_F(YModemSend, SilentReceiverAfterTheLastFile) {
  StartSend(WriteFile("Q", Random(5, 13)));
  ReceiveFile("Q", Random(5, 13), true);
  Feed(ACK_C);
  Bytes end = Expect(133);
  RunFor(1s);
  Feed(YMODEM_C);
  EXPECT_EQ(Expect(133), end);
  const std::int64_t resent = Now();
  EXPECT_EQ(Finish(3s), RESULT_OK);
  EXPECT_GE(Now() - resent, 1500);
  EXPECT_EQ(host.Sent().size(), cursor);
}

// Nothing to send: refused at once; the two CANs tell a waiting receiver.
TEST_F(YModemSend, EmptyListFailsAtOnce) {
  StartSend("");
  EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
  EXPECT_EQ(host.Sent(), CAN_CAN);
  EXPECT_EQ(host.refreshCount, 1);  // the repaint before the run; no ResetProgress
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
  EXPECT_EQ(Expect(2), CAN_CAN);
  EXPECT_EQ(host.Sent().size(), cursor);
}

// The limit counts bytes: a name of 12 characters that takes more bytes (UTF-8) is refused.
TEST_F(YModemSend, NameLimitCountsBytes) {
  StartSend(
      WriteFile("\xC3\xA9"
                "BCDEFGH.XYZ",
                Random(10, 5)));  // 12 characters, 13 bytes
  EXPECT_EQ(Finish(), RESULT_NAME_REFUSED);
  EXPECT_EQ(host.Sent(), CAN_CAN);
}

// A host that lets sends carry long names: a 30-byte name in a 128-byte block 0, a 150-byte one
// in a 1024-byte block 0 (STX), each exact. (ASCII, and short enough for a Windows path: the
// UTF-8 bytes are the CLI line suite's.)
TEST_F(YModemSend, LongNamesWhenTheHostAllowsThem) {
  host.longNames = true;
  const std::string thirty = "long-report-2024-quarterly.pdf";  // 30 bytes
  const std::string longer = std::string(146, 'x') + ".bin";
  for (const std::string& name : {thirty, longer}) {
    SCOPED_TRACE(name.size());
    finished = false;
    cursor = host.Sent().size();
    StartSend(WriteFile(name, Random(10, 5)));
    RequestHeader();
    const std::size_t length = name.size() < 100 ? 133 : 1029;
    Bytes header = Expect(length);
    EXPECT_EQ(header[0], length == 133 ? YMODEM_SOH : YMODEM_STX);
    EXPECT_TRUE(CheckYModemFrame(header.data(), static_cast<std::int32_t>(length) - 5));
    EXPECT_EQ(ParseYModemHeader(header.data(), static_cast<std::int32_t>(length) - 5).name, name);
    EXPECT_EQ(Abort(), RESULT_ABORTED);
  }
}

// The whole batch is checked before anything is sent: a name too long or a file that cannot be
// read anywhere in the list refuses the batch at once, before the first file.
TEST_F(YModemSend, BatchIsRefusedWholeBeforeTheFirstFile) {
  struct CCase {
    const char* label;
    std::string second;
    int result;
  };
  const CCase cases[] = {
      {"name too long", WriteFile("ABCDEFGHIJ.XYZ", Random(10, 6)), RESULT_NAME_REFUSED},
      {"missing file", Out("MISSING"), RESULT_FILE_OPEN_FAILED},
      {"directory", (directory / "in").string(), RESULT_FILE_OPEN_FAILED},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    finished = false;
    host.TakeSent();
    cursor = 0;
    ClearFiles();
    AddFile(WriteFile("A.BIN", Random(100, 6)));
    AddFile(c.second);
    AddFile(WriteFile("C.BIN", Random(100, 7)));
    StartSend("");
    Feed(YMODEM_C);
    EXPECT_EQ(Finish(), c.result);
    EXPECT_EQ(host.Sent(), CAN_CAN) << "no block of the batch goes out";
  }
}

TEST_F(YModemSend, FileOf2GiBIsRefusedBeforeAnyTraffic) {
  std::string path = WriteFile("HUGE.BIN", {});
  std::filesystem::resize_file(path, 0x80000000ull);
  StartSend(path);
  EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
  EXPECT_EQ(host.Sent(), CAN_CAN);
}

// Windows refuses to shorten a file that the send holds open without sharing.
#ifndef _WIN32
// The blocks read ahead while block 1 is on the wire go as they were read; the read after them
// finds the file shortened and ends the send once they are acknowledged.
TEST_F(YModemSend, FileShortenedWhileSentEndsWith47) {
  const std::uint8_t lastRead = 1 + YMODEM_READ_AHEAD;
  const std::string path = WriteFile("S.BIN", Random((lastRead + 2) * 1024, 7));
  StartSend(path);
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  Expect(1029);
  RunFor(20ms);  // blocks 2 ... lastRead are read ahead
  std::filesystem::resize_file(path, 1500);
  for (int number = 2; number <= lastRead; ++number) {
    Feed(YMODEM_ACK);
    EXPECT_EQ(Expect(1029).at(1), number);
  }
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_FILE_READ_FAILED);
  EXPECT_EQ(Expect(2), CAN_CAN);
  EXPECT_TRUE(SentWithin(50ms).empty());
}

// The data blocks after the one on the wire are read and framed ahead: the file shortened to
// 1500 bytes while block 1 is unacknowledged still gives the blocks read ahead as they were, and
// the read after them fails while the last of them is unacknowledged. That block's fate
// decides: a NAK still gets it again, nothing is said before its answer, and the failure (47,
// two CANs) comes only once it is acknowledged; a cancel or a break before that ends the send as
// ever.
TEST_F(YModemSend, NextBlockIsReadBeforeTheAckAndItsFailureWaitsForThatAck) {
  const Bytes NAK = {YMODEM_NAK};
  const Bytes ACK = {YMODEM_ACK};
  struct CCase {
    const char* label;
    std::vector<Bytes> resendsAsked;  // each answered with the last block read ahead again
    Bytes last;                       // empty: a break
    int result;
    Bytes end;
  };
  const CCase cases[] = {
      {"ACK", {}, ACK, RESULT_FILE_READ_FAILED, CAN_CAN},
      {"NAK twice, then ACK", {NAK, NAK}, ACK, RESULT_FILE_READ_FAILED, CAN_CAN},
      {"the receiver cancels", {NAK}, {YMODEM_CAN, YMODEM_CAN}, RESULT_PEER_ENDED, CAN_FOUR},
      {"a break", {}, {}, RESULT_ABORTED, CAN_CAN},
  };
  const int lastRead = 1 + YMODEM_READ_AHEAD;
  const Bytes content = Random(lastRead * 1024 + 1500, 12);
  auto block = [&content](int number) {
    const auto from = content.begin() + (number - 1) * 1024;
    return MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(number), Bytes(from, from + 1024));
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    finished = false;
    host.TakeSent();
    cursor = 0;
    const std::string path = WriteFile("P.BIN", content);
    StartSend(path);
    RequestHeader();
    Expect(133);
    Feed(ACK_C);
    EXPECT_EQ(Expect(1029), block(1));
    RunFor(20ms);  // block 1 is on the wire, unanswered
    std::filesystem::resize_file(path, 1500);
    for (int number = 2; number <= lastRead; ++number) {
      Feed(ACK);
      EXPECT_EQ(Expect(1029), block(number));
    }
    EXPECT_TRUE(SentWithin(1000ms).empty());
    EXPECT_FALSE(finished) << "the failed read waits for the answer of the block before it";
    for (const Bytes& request : c.resendsAsked) {
      Feed(request);
      EXPECT_EQ(Expect(1029), block(lastRead));
    }
    if (c.last.empty()) {
      EXPECT_EQ(Abort(), c.result);
    } else {
      Feed(c.last);
      EXPECT_EQ(Finish(), c.result);
    }
    EXPECT_EQ(Expect(c.end.size()), c.end);
    EXPECT_TRUE(SentWithin(50ms).empty());
  }
}
#endif

// Where no turnaround pause comes before a block, a lone ACK for the block on the wire is answered
// by the arrival handler itself: the next block is on the line before the arrival is handed on.
// Anything else is the worker's, which sends what the exchange asks, once.
TEST_F(YModemSend, ALoneAckIsAnsweredWithTheNextBlockWhereItArrives) {
  struct CCase {
    const char* label;
    std::int32_t turnaround;
    Bytes answer;         // to block 1
    bool sentOnArrival;   // block 2 is on the line as soon as the answer is fed
    std::uint8_t resent;  // the block the worker sends then
  };
  const CCase cases[] = {
      {"a lone ACK", 0, {YMODEM_ACK}, true, 2},
      {"an ACK behind a damaged byte", 0, {0x00, YMODEM_ACK}, false, 2},
      {"a NAK", 0, {YMODEM_NAK}, false, 1},
      {"a lone ACK, with a turnaround pause asked", 1, {YMODEM_ACK}, false, 2},
  };
  const Bytes content = Random(3 * 1024, 21);
  auto block = [&content](std::uint8_t number) {
    const auto from = content.begin() + (number - 1) * 1024;
    return MakeBlock(YMODEM_STX, number, Bytes(from, from + 1024));
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    finished = false;
    host.TakeSent();
    cursor = 0;
    host.turnaroundFixed = c.turnaround;
    StartSend(WriteFile("Q.BIN", content));
    RequestHeader();
    Expect(133);
    Feed(ACK_C);
    EXPECT_EQ(Expect(1029), block(1));
    RunFor(20ms);  // block 2 is framed; the sender waits for block 1's answer
    Feed(c.answer);
    EXPECT_EQ(host.Sent().size() == cursor + 1029, c.sentOnArrival);
    EXPECT_EQ(Expect(1029), block(c.resent));
    if (c.resent == 1) {
      Feed(YMODEM_ACK);
      EXPECT_EQ(Expect(1029), block(2));
    }
    Feed(YMODEM_ACK);
    EXPECT_EQ(Expect(1029), block(3));
    EXPECT_TRUE(SentWithin(100ms).empty()) << "each block went once";
    Feed(YMODEM_ACK);
    EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
    Feed(ACK_C);
    EXPECT_EQ(Expect(133), MakeEndOfBatch());
    Feed(YMODEM_ACK);
    EXPECT_EQ(Finish(), RESULT_OK);
  }
}

// The blocks read ahead are all armed: lone ACKs in a row are each answered where they arrive,
// while the worker is held, until the blocks read ahead run out; the ACK after them waits for the
// worker, which then goes on from the right block. Every block goes once, and every one counts
// in the progress.
TEST_F(YModemSend, LoneAcksInARowAreAnsweredWhereTheyArriveUntilTheBlocksReadAheadRunOut) {
  host.turnaroundFixed = 0;
  const int blocks = 2 * YMODEM_READ_AHEAD + 3;
  const Bytes content = Random(static_cast<std::size_t>(blocks) * 1024, 23);
  auto block = [&content](int number) {
    const auto from = content.begin() + (number - 1) * 1024;
    return MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(number), Bytes(from, from + 1024));
  };
  StartSend(WriteFile("Q.BIN", content));
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  EXPECT_EQ(Expect(1029), block(1));
  RunFor(20ms);  // blocks 2 ... 1 + YMODEM_READ_AHEAD are read ahead and armed
  const int progressBefore = host.progressCount;
  for (int number = 2; number <= 1 + YMODEM_READ_AHEAD; ++number) {
    Feed(YMODEM_ACK);  // the worker is held meanwhile
    ASSERT_EQ(host.Sent().size(), cursor + 1029) << "block " << number << " on the ACK's arrival";
    EXPECT_EQ(Expect(1029), block(number));
  }
  Feed(YMODEM_ACK);
  EXPECT_EQ(host.Sent().size(), cursor) << "nothing more was armed";
  for (int number = 2 + YMODEM_READ_AHEAD; number <= blocks; ++number) {
    EXPECT_EQ(Expect(1029), block(number));
    Feed(YMODEM_ACK);
  }
  EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
  EXPECT_EQ(host.progressCount - progressBefore, blocks) << "one step per data block";
  Feed(ACK_C);
  EXPECT_EQ(Expect(133), MakeEndOfBatch());
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_OK);
}

// Each lone ACK the arrival handler answers takes its block's progress step there and then, so
// the bar moves with every block while the worker sleeps. The worker is woken for the ACKs that
// leave YMODEM_REFILL_AT or fewer armed only while it has more of the file to arm: once the
// whole file is read ahead, the ACK after the last armed block is the first it is woken for.
TEST_F(YModemSend, LoneAcksStepTheProgressWhereTheyArriveAndWakeTheWorkerOnlyToArmMore) {
  struct CCase {
    const char* name;
    int blocks;       // in the file
    bool moreToRead;  // beyond the blocks read ahead while block 1 is on the wire
  };
  const CCase cases[] = {
      {"the whole file read ahead", 1 + YMODEM_READ_AHEAD, false},
      {"one block left to read", 2 + YMODEM_READ_AHEAD, true},
  };
  host.turnaroundFixed = 0;
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.name);
    finished = false;
    cursor = 0;
    host.TakeSent();
    const Bytes content = Random(static_cast<std::size_t>(c.blocks) * 1024, 24);
    StartSend(WriteFile("P.BIN", content));
    RequestHeader();
    Expect(133);
    Feed(ACK_C);
    EXPECT_EQ(Expect(1029)[1], 1);
    RunFor(20ms);  // the blocks after it are read ahead and armed; the worker is held meanwhile
    for (int number = 2; number <= 1 + YMODEM_READ_AHEAD; ++number) {
      const int progressBefore = host.progressCount;
      host.Deliver(Bytes{YMODEM_ACK});
      const bool wakes = engine.OnBytesArrived();
      const int left = 1 + YMODEM_READ_AHEAD - number;
      EXPECT_EQ(wakes, c.moreToRead && left <= YMODEM_REFILL_AT)
          << "the ACK before block " << number;
      EXPECT_EQ(host.progressCount, progressBefore + 1) << "the ACK before block " << number;
      EXPECT_EQ(Expect(1029)[1], number);
    }
    for (int number = 2 + YMODEM_READ_AHEAD; number <= c.blocks; ++number) {
      Feed(YMODEM_ACK);
      EXPECT_EQ(Expect(1029)[1], number);
    }
    host.Deliver(Bytes{YMODEM_ACK});
    EXPECT_TRUE(engine.OnBytesArrived()) << "the last block's ACK is the worker's";
    EXPECT_EQ(Expect(1), Bytes{YMODEM_EOT});
    Feed(ACK_C);
    EXPECT_EQ(Expect(133), MakeEndOfBatch());
    Feed(YMODEM_ACK);
    EXPECT_EQ(Finish(), RESULT_OK);
    EXPECT_EQ(host.progressCount, c.blocks + 2) << "block 0, every data block once, the end";
    host.progressCount = 0;
  }
}

// A break while the next block is armed takes it back before the CANs: an ACK that arrives among
// them sends nothing.
TEST_F(YModemSend, ABreakDisarmsTheNextBlockBeforeItsCans) {
  host.turnaroundFixed = 0;
  const Bytes content = Random(3 * 1024, 22);
  StartSend(WriteFile("R.BIN", content));
  RequestHeader();
  Expect(133);
  Feed(ACK_C);
  Expect(1029);
  RunFor(20ms);  // block 2 is armed
  token->Cancel();
  host.Wake();
  EXPECT_EQ(Expect(1), Bytes{YMODEM_CAN});  // held at the first CAN
  Feed(YMODEM_ACK);
  EXPECT_EQ(Finish(), RESULT_ABORTED);
  EXPECT_EQ(SentWithin(50ms), Bytes{YMODEM_CAN});
}

// Two CANs in a row from the receiver end the send with 41 after four CANs, wherever they come;
// one CAN alone (a damaged answer) is dropped.
TEST_F(YModemSend, TwoCansAtEveryStage) {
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
    Feed(Bytes{YMODEM_CAN, 0x55});
    EXPECT_TRUE(SentWithin(100ms).empty());
    EXPECT_FALSE(finished);
    Feed(Bytes{YMODEM_CAN, YMODEM_CAN});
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
