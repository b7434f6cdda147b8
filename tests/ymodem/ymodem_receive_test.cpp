// ReceiveBatch against a scripted sender on the fake host.
#include <csignal>
#include <filesystem>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "platform/file.h"
#include "tests/ymodem/ymodem_engine_fixture.h"

namespace pelmora::testing {
namespace {

const Bytes ACK_C = {YMODEM_ACK, YMODEM_C};
const Bytes CAN_CAN = {YMODEM_CAN, YMODEM_CAN};
const Bytes CAN_FOUR = {YMODEM_CAN, YMODEM_CAN, YMODEM_CAN, YMODEM_CAN};

class YModemReceive : public YModemEngineTest {
 protected:
  // Plays the sender's opening: waits for the first C, then sends block 0.
  void Open(const std::string& name, const std::string& size) {
    EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
    Feed(MakeHeader(name, size));
    SkipCs();
    EXPECT_EQ(Expect(2), ACK_C);
  }
  void SendEot() {
    Feed(YMODEM_EOT);
    EXPECT_EQ(Expect(2), ACK_C);
  }
  // A file of unknown size: the first EOT is asked for again, the second ends the file.
  void SendConfirmedEot() {
    Feed(YMODEM_EOT);
    EXPECT_EQ(Expect(1), Bytes{YMODEM_NAK});
    SendEot();
  }
  // Passes over what the engine has sent so far (handshake Cs before a block arrived).
  void SkipSent() {
    RunFor(30ms);
    cursor = host.Sent().size();
  }
  // The receive's answer once the line has been quiet: at least `quiet` after the last byte
  // (a quarter second after a bad block, a second when nothing came at all).
  Bytes ExpectAfterQuiet(std::size_t count, std::chrono::milliseconds quiet = 250ms) {
    const std::int64_t before = lastOnLine;
    Bytes answer = Expect(count, 4s);
    EXPECT_GE(Now() - before, quiet.count()) << "answered before the line was quiet";
    return answer;
  }
  void EndBatch() {
    Feed(MakeEndOfBatch());
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    EXPECT_EQ(Finish(), RESULT_OK);
  }
  std::filesystem::path In(const std::string& name) { return directory / "in" / name; }
};

TEST_F(YModemReceive, FileOf300BytesInOneLongBlock) {
  Bytes content = Random(300, 1);
  StartReceive(InDirectory());
  Open("A.TXT", "300");
  Feed(MakeBlock(YMODEM_STX, 1, content, 0xFF));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("A.TXT")), content);
  ASSERT_EQ(ReceivedCount(), 1);
  EXPECT_EQ(Received(0), platform::JoinPath(InDirectory(), "A.TXT"));
  EXPECT_EQ(host.progressCount, 1);
  EXPECT_DOUBLE_EQ(host.progressTotal, 300 / 1024.0);
}

TEST_F(YModemReceive, FileOf300BytesInThreeShortBlocksWithARepeatAndABadCrc) {
  Bytes content = Random(300, 2);
#ifdef _WIN32
  StartReceive(InDirectory() + "\\");  // a directory text that already ends in a separator
#else
  StartReceive(InDirectory() + "/");
#endif
  Open("A.TXT", "300 14700000000 100644 0");
  for (int number = 1; number <= 3; ++number) {
    Bytes part(content.begin() + (number - 1) * 128, content.begin() + std::min(number * 128, 300));
    Bytes block = MakeBlock(YMODEM_SOH, static_cast<std::uint8_t>(number), part, 0x1A);
    if (number == 2) {
      Bytes spoilt = block;
      spoilt[60] ^= 0x20;
      Feed(spoilt);
      const std::int64_t before = Now();
      EXPECT_EQ(Expect(1), Bytes{YMODEM_NAK});
      EXPECT_GE(Now() - before, 250);
    }
    Feed(block);
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    if (number == 1) {
      Feed(block);  // repeated: acknowledged, not written again
      EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    }
  }
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("A.TXT")), content);
  EXPECT_EQ(Received(0), platform::JoinPath(InDirectory(), "A.TXT"));
}

// Lost answers: a silent line makes the receiver ask again with one NAK; block 0 sent again
// (our ACK and C were lost) is answered again once the line stays quiet; a partial block is
// asked for again once the line is quiet; the last block again while the EOT is awaited gets
// its ACK again.
TEST_F(YModemReceive, SilenceRepromptsAndRepeatsAreAnsweredAgain) {
  Bytes content = Random(1024, 12);
  StartReceive(InDirectory());
  Open("R.BIN", "1024");
  EXPECT_EQ(ExpectAfterQuiet(1, 1000ms), Bytes{YMODEM_NAK});
  EXPECT_TRUE(SentWithin(300ms).empty()) << "one answer only";
  Feed(MakeHeader("R.BIN", "1024"));
  EXPECT_EQ(ExpectAfterQuiet(2, 1000ms), ACK_C);
  Bytes block = MakeBlock(YMODEM_STX, 1, content);
  Feed(Bytes(block.begin(), block.begin() + 500));  // the rest is lost
  EXPECT_EQ(Expect(1, 3s), Bytes{YMODEM_NAK});
  Feed(block);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  Feed(block);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(ExpectAfterQuiet(1, 1000ms), Bytes{YMODEM_NAK});  // silence while the EOT is awaited
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("R.BIN")), content);
}

// Block 0 twice in a row (a sender that answered two queued C prompts): one ACK and C in all,
// and the data that follows at once is taken in step.
TEST_F(YModemReceive, BlockZeroTwiceInARowGetsOneAnswer) {
  Bytes content = Random(2048, 13);
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Bytes header = MakeHeader("T.BIN", "2048");
  Bytes twice = header;
  twice.insert(twice.end(), header.begin(), header.end());
  Feed(twice);
  SkipCs();
  EXPECT_EQ(Expect(2), ACK_C);
  RunFor(50ms);
  Feed(MakeBlock(YMODEM_STX, 1, Bytes(content.begin(), content.begin() + 1024)));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  Feed(MakeBlock(YMODEM_STX, 2, Bytes(content.begin() + 1024, content.end())));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("T.BIN")), content);
}

TEST_F(YModemReceive, DirectoryTextShorterThanTwoCharacters) {
  for (const char* text : {"", "x"}) {
    finished = false;
    StartReceive(text);
    EXPECT_EQ(Finish(), RESULT_NOT_HANDLED);
  }
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_EQ(ReceivedCount(), 0);

  finished = false;
  StartReceive("xy");
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  EXPECT_EQ(Abort(), RESULT_ABORTED);
}

TEST_F(YModemReceive, HandshakeRepeatsCAndDropsNoise) {
  StartReceive(InDirectory());
  Bytes sent = SentWithin(700ms);
  EXPECT_GE(sent.size(), 3u);
  EXPECT_LE(sent.size(), 5u);
  for (std::uint8_t b : sent) EXPECT_EQ(b, YMODEM_C);
  Feed(Bytes{0x06, 0x15, 0x55});
  SentWithin(250ms);
  Feed(MakeEndOfBatch());
  SkipCs();
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(Finish(), RESULT_OK);
  EXPECT_EQ(ReceivedCount(), 0);
}

// A bad block 0 gets one answer, a C once the line is quiet.
TEST_F(YModemReceive, BadBlockZeroIsAskedForAgainWithOneC) {
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Bytes header = MakeHeader("B.BIN", "1");
  Bytes spoilt = header;
  spoilt[132] ^= 0x01;
  Feed(spoilt);
  SkipSent();
  EXPECT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_C});
  EXPECT_TRUE(SentWithin(300ms).empty());
  Feed(header);
  EXPECT_EQ(Expect(2), ACK_C);
  Feed(MakeBlock(YMODEM_STX, 1, {'Z'}));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("B.BIN")), Bytes{'Z'});
}

// An empty file ends with its EOT right after block 0, or after one block of padding.
TEST_F(YModemReceive, EmptyFilesWithAndWithoutADataBlock) {
  StartReceive(InDirectory());
  Open("EMPTY", "0");
  Feed(MakeBlock(YMODEM_STX, 1, {}, 0xFF));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  Feed(MakeHeader("BARE", "0"));
  EXPECT_EQ(Expect(2), ACK_C);
  SendEot();
  EndBatch();
  for (const char* name : {"EMPTY", "BARE"}) {
    EXPECT_TRUE(std::filesystem::exists(In(name))) << name;
    EXPECT_EQ(std::filesystem::file_size(In(name)), 0u) << name;
  }
  EXPECT_EQ(ReceivedCount(), 2);
}

// The same last name twice in a batch: both files are received, the later replaces the earlier,
// and the list shows both arrivals.
TEST_F(YModemReceive, SameNameTwiceIsReceivedTwice) {
  StartReceive(InDirectory());
  Open("SUB\\A.TXT", "1");
  Feed(MakeBlock(YMODEM_STX, 1, {'1'}));
  Expect(1);
  SendEot();
  Feed(MakeHeader("OTHER\\A.TXT", "2"));
  EXPECT_EQ(Expect(2), ACK_C);
  Feed(MakeBlock(YMODEM_STX, 1, {'2', '2'}));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  ASSERT_EQ(ReceivedCount(), 2);
  EXPECT_EQ(Received(0), platform::JoinPath(InDirectory(), "A.TXT"));
  EXPECT_EQ(Received(1), platform::JoinPath(InDirectory(), "A.TXT"));
  EXPECT_EQ(ReadFile(In("A.TXT")), (Bytes{'2', '2'}));
}

// A file that cannot be created is refused before its data: the two CANs tell the sender.
TEST_F(YModemReceive, NamesThatWouldLeaveTheDirectoryCreateNothing) {
  for (const char* name : {"../", "..", "C:.", "x/"}) {
    SCOPED_TRACE(name);
    finished = false;
    cursor = 0;
    host.TakeSent();
    StartReceive(InDirectory());
    EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
    Feed(MakeHeader(name, "5"));
    EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
    SkipCs();
    EXPECT_EQ(Expect(2), CAN_CAN);
  }
  EXPECT_TRUE(std::filesystem::is_empty(directory / "in"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(YModemReceive, NegativeSizeIsReceivedUpToTheEot) {
  StartReceive(InDirectory());
  Open("NEG", "-300");
  Bytes first = Random(1024, 3);
  Bytes second = Random(128, 4);
  Feed(MakeBlock(YMODEM_STX, 1, first));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  Feed(MakeBlock(YMODEM_SOH, 2, second));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendConfirmedEot();
  EndBatch();
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadFile(In("NEG")), expected);
  EXPECT_EQ(host.progressTotal, 0.0);
}

// Sizes that are missing or not decimal numbers are unknown: whole blocks are written up to the
// confirmed EOT.
TEST_F(YModemReceive, SizeWithoutDigitsIsUnknown) {
  for (const char* size : {"abc", "", "0x10"}) {
    SCOPED_TRACE(size);
    finished = false;
    cursor = 0;
    host.TakeSent();
    StartReceive(InDirectory());
    Open("U.BIN", size);
    Bytes content = Random(3072, 14);
    for (int i = 0; i < 3; ++i) {
      Feed(MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(i + 1),
                     Bytes(content.begin() + i * 1024, content.begin() + (i + 1) * 1024)));
      EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
    }
    SendConfirmedEot();
    EndBatch();
    EXPECT_EQ(ReadFile(In("U.BIN")), content);
  }
}

// Block 0 with 1024 data bytes, which long names need: the whole name and the size are read.
TEST_F(YModemReceive, LongBlockZeroWithALongName) {
#ifdef _WIN32
  // Long enough for a 1024-byte block 0, short enough for the path limit of Windows.
  const std::string name(150, 'n');
#else
  const std::string name(200, 'n');
#endif
  Bytes field = Text(name);
  field.push_back(0);
  Bytes size = Text("5000 15313000260 100644");
  field.insert(field.end(), size.begin(), size.end());
  Bytes content = Random(5000, 15);
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Feed(MakeBlock(YMODEM_STX, 0, field));
  SkipCs();
  EXPECT_EQ(Expect(2), ACK_C);
  for (int i = 0; i < 5; ++i) {
    Bytes part(content.begin() + i * 1024, content.begin() + std::min(5000, (i + 1) * 1024));
    Feed(MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(i + 1), part, 0x1A));
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  }
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In(name)), content);
}

// An EOT before the announced size is no end of the file: it is let pass until the line is
// quiet and answered with NAK; the data then goes on.
TEST_F(YModemReceive, EarlyEotIsAskedAgainUntilTheAnnouncedSizeArrived) {
  StartReceive(InDirectory());
  Open("LATE", "2000");
  Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 5)));
  Expect(1);
  Feed(YMODEM_EOT);
  EXPECT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_NAK});
  Feed(MakeBlock(YMODEM_STX, 2, Random(1024, 6)));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(std::filesystem::file_size(In("LATE")), 2000u);
}

// Data blocks that are damaged in their number or complement, or come out of turn, are never
// taken or acknowledged: they are let pass until the line is quiet and asked for with NAK.
TEST_F(YModemReceive, DamagedNumbersAndBlocksOutOfTurnAreAskedForAgain) {
  Bytes content = Random(3072, 16);
  auto block = [&](int number) {
    return MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(number),
                     Bytes(content.begin() + (number - 1) * 1024, content.begin() + number * 1024));
  };
  StartReceive(InDirectory());
  Open("D.BIN", "3072");
  Feed(block(1));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  struct CCase {
    const char* label;
    std::size_t offset;  // the byte of block 2 spoilt, 0 for none
    std::uint8_t mask;
    int number;  // the block sent instead of block 2
  };
  const CCase cases[] = {
      {"complement flipped", 2, 0x10, 2},
      {"number flipped", 1, 0x01, 2},
      {"block 3 before block 2", 0, 0, 3},
      {"block 1 again with another number", 1, 0x03, 1},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes wrong = block(c.number);
    if (c.offset != 0) wrong[c.offset] ^= c.mask;
    Feed(wrong);
    EXPECT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_NAK});
  }
  Feed(block(2));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  Feed(block(3));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("D.BIN")), content);
}

// Each retry is told to the host with the block awaited and its cause: a block with a bad CRC,
// bytes that begin no block or a block cut short (garbage: on a line, bytes are garbled far
// more often than lost), silence, a good block out of turn.
TEST_F(YModemReceive, RetriesAreToldWithTheirCause) {
  struct CCase {
    const char* label;
    Bytes fed;  // empty: nothing (silence)
    ERetryCause cause;
  };
  Bytes badCrc = MakeBlock(YMODEM_STX, 1, Random(1024, 3));
  badCrc[500] ^= 0x01;
  const Bytes whole = MakeBlock(YMODEM_STX, 1, Random(1024, 4));
  const CCase cases[] = {
      {"bad CRC", badCrc, ERetryCause::CRC},
      {"garbage", Text("Unknown command"), ERetryCause::GARBAGE},
      {"cut short", Bytes(whole.begin(), whole.begin() + 300), ERetryCause::GARBAGE},
      {"silence", Bytes{}, ERetryCause::TIMEOUT},
      {"out of turn", MakeBlock(YMODEM_STX, 4, Random(1024, 5)), ERetryCause::SEQUENCE},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    finished = false;
    host.TakeSent();
    cursor = 0;
    const std::size_t before = host.Notes().size();
    StartReceive(InDirectory());
    Open("K.BIN", "1024");
    if (!c.fed.empty()) Feed(c.fed);
    EXPECT_EQ(Expect(1, 3s), Bytes{YMODEM_NAK});
    const std::vector<CExchangeNote> notes = host.Notes();
    ASSERT_EQ(notes.size(), before + 1);
    EXPECT_EQ(notes.back().kind, EExchangeNote::RETRY);
    EXPECT_EQ(notes.back().cause, c.cause);
    EXPECT_EQ(notes.back().block, 1);
    EXPECT_EQ(notes.back().name, "K.BIN");
    EXPECT_EQ(Abort(), RESULT_ABORTED);
  }
}

// A header without a size is told to the host (the file may end in the sender's padding); one
// with its size is not.
TEST_F(YModemReceive, HeaderWithoutSizeIsTold) {
  StartReceive(InDirectory());
  Open("S.BIN", "5000");
  Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 8)));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_TRUE(host.Notes().empty());
  EXPECT_EQ(Abort(), RESULT_ABORTED);
  finished = false;
  host.TakeSent();
  cursor = 0;
  StartReceive(InDirectory());
  Open("N.BIN", "");
  const std::vector<CExchangeNote> notes = host.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, EExchangeNote::SIZE_NOT_GIVEN);
  EXPECT_EQ(notes[0].name, "N.BIN");
  EXPECT_EQ(Abort(), RESULT_ABORTED);
}

// A sender that keeps sending the wrong block is cancelled after the retry limit; the file is
// not listed.
TEST_F(YModemReceive, BlocksOutOfTurnWithoutEndCancel) {
  StartReceive(InDirectory());
  Open("O.BIN", "3072");
  for (int i = 0; i < YMODEM_MAX_RETRIES; ++i) {
    Feed(MakeBlock(YMODEM_STX, 3, Random(1024, 17)));
    ASSERT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_NAK}) << i;
  }
  Feed(MakeBlock(YMODEM_STX, 3, Random(1024, 17)));
  EXPECT_EQ(Finish(), RESULT_PEER_UNRESPONSIVE) << "our side gave up; the peer did not end it";
  EXPECT_EQ(Expect(2), CAN_CAN);
  EXPECT_EQ(ReceivedCount(), 0);
  const std::vector<CExchangeNote> notes = host.Notes();
  ASSERT_EQ(notes.size(), static_cast<std::size_t>(YMODEM_MAX_RETRIES) + 1);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const bool last = i + 1 == notes.size();
    EXPECT_EQ(notes[i].kind, last ? EExchangeNote::GAVE_UP : EExchangeNote::RETRY) << i;
    EXPECT_EQ(notes[i].cause, ERetryCause::SEQUENCE) << i;
    EXPECT_EQ(notes[i].block, 1) << i;
  }
}

// A bad block followed at once by more bytes (the rest of a misaligned block, the sender's own
// resend) is answered only once the line is quiet; a block that starts after a quiet gap is
// taken as the sender's resend without a NAK.
TEST_F(YModemReceive, BadBlockWaitsForAQuietLine) {
  Bytes content = Random(2048, 18);
  Bytes first = MakeBlock(YMODEM_STX, 1, Bytes(content.begin(), content.begin() + 1024));
  Bytes second = MakeBlock(YMODEM_STX, 2, Bytes(content.begin() + 1024, content.end()));
  StartReceive(InDirectory());
  Open("Q.BIN", "2048");
  Bytes misaligned(first.begin() + 7, first.end());  // the front of the block lost
  misaligned.insert(misaligned.end(), first.begin(), first.begin() + 300);
  for (int i = 0; i < 8; ++i) {
    if (i > 0) RunFor(60ms);
    Feed(misaligned);
  }
  const std::int64_t last = Now();
  EXPECT_EQ(host.Sent().size(), cursor) << "no answer while the bytes keep coming";
  EXPECT_EQ(Expect(1, 3s), Bytes{YMODEM_NAK});
  EXPECT_GE(Now() - last, 250);
  Feed(first);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  Bytes spoilt = second;
  spoilt[500] ^= 0x04;
  Feed(spoilt);
  RunFor(170ms);  // longer than the gap of a resend, shorter than quiet
  EXPECT_TRUE(SentWithin(0ms).empty());
  Feed(second);  // resent by the sender on its own, after a gap
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_TRUE(SentWithin(300ms).empty()) << "no NAK behind it";
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("Q.BIN")), content);
}

// A data block whose lead byte became CAN, and data with CAN bytes in it, cancel nothing.
TEST_F(YModemReceive, CanBytesInsideDamagedBlocksCancelNothing) {
  Bytes data = Random(1024, 19);
  data[0] = YMODEM_CAN;
  data[1] = YMODEM_CAN;
  Bytes block = MakeBlock(YMODEM_STX, 1, data);
  StartReceive(InDirectory());
  Open("K.BIN", "1024");
  Bytes spoilt = block;
  spoilt[0] = YMODEM_CAN;  // lead byte damaged
  Feed(spoilt);
  EXPECT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_NAK});
  spoilt = block;
  spoilt[0] ^= 0x40;
  Feed(spoilt);
  EXPECT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_NAK});
  Feed(block);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("K.BIN")), data);
}

// Block 0 damaged in its first byte: no C goes out while its bytes arrive; once the line is
// quiet the handshake asks again and the block sent again is taken. A data block is never
// taken for block 0.
TEST_F(YModemReceive, BlockZeroDamagedInItsLeadByteOrADataBlockInstead) {
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Bytes header = MakeHeader("Z.BIN", "3");
  Bytes spoilt = header;
  spoilt[0] ^= 0x01;
  SentWithin(100ms);
  for (int i = 0; i < 4; ++i) {
    Feed(spoilt);
    RunFor(60ms);
  }
  EXPECT_TRUE(SentWithin(100ms).empty()) << "no C while the bytes come";
  EXPECT_EQ(Expect(1, 1s), Bytes{YMODEM_C});
  Feed(MakeBlock(YMODEM_SOH, 1, Text("Z.BIN")));  // good CRC, but no block 0
  SkipSent();
  EXPECT_EQ(ExpectAfterQuiet(1), Bytes{YMODEM_C});
  Feed(header);
  SkipCs();
  EXPECT_EQ(Expect(2), ACK_C);
  Feed(MakeBlock(YMODEM_STX, 1, Text("abc")));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  ASSERT_EQ(ReceivedCount(), 1);
  EXPECT_EQ(ReadFile(In("Z.BIN")), Text("abc"));
}

// A good block is acknowledged before it is written, and written before the next one is taken:
// at every ACK the file holds exactly the data acknowledged before it.
TEST_F(YModemReceive, AckGoesOutBeforeTheBlockIsWritten) {
  const Bytes content = Random(3000, 21);
  std::vector<std::int64_t> sizesAtAck;  // filled on the engine's thread while it has the turn
  onSend = [this, &sizesAtAck](const Bytes& bytes) {
    if (bytes == Bytes{YMODEM_ACK}) {
      sizesAtAck.push_back(static_cast<std::int64_t>(ReadFile(In("W.BIN")).size()));
    }
  };
  StartReceive(InDirectory());
  Open("W.BIN", "3000");
  for (std::size_t offset = 0, number = 1; offset < content.size(); offset += 1024, ++number) {
    const auto begin = content.begin() + static_cast<std::ptrdiff_t>(offset);
    const Bytes part(begin, begin + static_cast<std::ptrdiff_t>(
                                        std::min<std::size_t>(1024, content.size() - offset)));
    Feed(MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(number), part, 0x1A));
    EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  }
  SendEot();
  EndBatch();
  onSend = nullptr;
  // block 0, the three data blocks, the EOT, the end of the batch
  EXPECT_EQ(sizesAtAck, (std::vector<std::int64_t>{0, 0, 1024, 2048, 3000, 3000}));
  EXPECT_EQ(ReadFile(In("W.BIN")), content);
}

// Where no turnaround pause comes before a data ACK, the expected block that arrives whole and
// good, with nothing before or behind it, is acknowledged by the arrival handler itself, on the
// thread that delivers it (here: the test's), however many pieces it came in. Anything else is
// the worker's, answered as before and once: a damaged block, one out of turn, a repeat, a block
// with noise before or behind it, one cut short (given up exactly a quarter second after its
// last byte), and every block of a host that asks for the pause. The next block again goes
// from the arrival handler.
TEST_F(YModemReceive, AWholeGoodBlockIsAcknowledgedWhereItArrives) {
  const Bytes content = Random(3 * 1024, 23);
  auto block = [&content](std::uint8_t number) {
    const auto from = content.begin() + (number - 1) * 1024;
    return MakeBlock(YMODEM_STX, number, Bytes(from, from + 1024));
  };
  auto head = [](const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
  };
  auto tail = [](const Bytes& bytes, std::size_t from) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  };
  auto joined = [](Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  Bytes damaged = block(2);
  damaged[700] ^= 0x08;
  struct CCase {
    const char* label;
    std::int32_t turnaround;    // the host's turnaround length, -1: as prescribed
    std::vector<Bytes> pieces;  // fed in place of block 2, 20 ms apart
    bool onArrival;             // block 2 is acknowledged by the arrival handler
    Bytes firstAnswer;          // the worker's answer, when not
    bool afterQuiet;            // ... given once the line has been quiet for 250 ms
    bool resend;                // block 2 is sent again after the answer
  };
  const Bytes ACK = {YMODEM_ACK};
  const Bytes NAK = {YMODEM_NAK};
  const CCase cases[] = {
      {"whole and good", 0, {block(2)}, true, {}, false, false},
      {"in three pieces",
       0,
       {head(block(2), 300), head(tail(block(2), 300), 600), tail(block(2), 900)},
       true,
       {},
       false,
       false},
      {"the pause asked", -1, {block(2)}, false, ACK, false, false},
      {"a pause of 3 ms asked", 3, {block(2)}, false, ACK, false, false},
      {"damaged", 0, {damaged}, false, NAK, true, true},
      {"block 3 out of turn", 0, {block(3)}, false, NAK, true, true},
      {"block 1 again", 0, {block(1)}, false, ACK, false, true},
      {"a noise byte before it", 0, {joined({0x00}, block(2))}, false, NAK, true, true},
      {"cut short", 0, {head(block(2), 600)}, false, NAK, true, true},
      {"cut short, the pause asked", -1, {head(block(2), 600)}, false, NAK, true, true},
  };
  std::vector<bool> fromArrival;  // per ACK sent: whether it went out on the feeding thread
  onSend = [this, &fromArrival](const Bytes& bytes) {
    if (bytes == Bytes{YMODEM_ACK}) fromArrival.push_back(std::this_thread::get_id() == testThread);
  };
  // Feeds a block with the engine in its wait; whether the arrival handler acknowledged it.
  auto feedInWait = [this, &fromArrival](const std::vector<Bytes>& pieces) {
    const std::size_t acks = fromArrival.size();
    for (const Bytes& piece : pieces) {
      RunFor(20ms);
      Feed(piece);
    }
    const bool handled = fromArrival.size() == acks + 1 && fromArrival.back();
    EXPECT_EQ(host.Sent().size(), cursor + (handled ? 1 : 0)) << "nothing else on arrival";
    return handled;
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    finished = false;
    cursor = 0;
    host.TakeSent();
    fromArrival.clear();
    std::filesystem::remove_all(In("H.BIN"));
    host.turnaroundFixed = c.turnaround;
    const bool handlerPath = c.turnaround == 0;
    StartReceive(InDirectory());
    Open("H.BIN", "3072");
    EXPECT_EQ(feedInWait({block(1)}), handlerPath);
    EXPECT_EQ(Expect(1), ACK);
    EXPECT_EQ(feedInWait(c.pieces), c.onArrival);
    if (!c.onArrival) {
      const std::int64_t fedAt = lastOnLine;
      EXPECT_EQ(c.afterQuiet ? ExpectAfterQuiet(1) : Expect(1), c.firstAnswer);
      if (c.afterQuiet) {
        EXPECT_EQ(Now() - fedAt, 250) << "answered at the moment the line is quiet";
      }
      if (c.firstAnswer == ACK) {
        EXPECT_FALSE(fromArrival.back());
      }
    } else {
      EXPECT_EQ(Expect(1), ACK);
    }
    if (c.resend) {
      Feed(block(2));  // at once after the answer, before the engine waits again
      EXPECT_EQ(Expect(1), ACK);
      EXPECT_FALSE(fromArrival.back());
    }
    EXPECT_EQ(feedInWait({block(3)}), handlerPath);
    EXPECT_EQ(Expect(1), ACK);
    EXPECT_TRUE(SentWithin(300ms).empty()) << "each block acknowledged once";
    SendEot();
    EndBatch();
    EXPECT_EQ(ReadFile(In("H.BIN")), content);
    ASSERT_EQ(ReceivedCount(), 1);
  }
  onSend = nullptr;
}

#ifndef _WIN32
// While it lives, the process writes no file beyond `limit` bytes: a write past it fails
// (SIGXFSZ ignored) instead of ending the process.
class CFileSizeLimit {
 public:
  explicit CFileSizeLimit(rlim_t limit) {
    held = ::getrlimit(RLIMIT_FSIZE, &saved) == 0;
    previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = limit;
    held = held && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~CFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }
  CFileSizeLimit(const CFileSizeLimit&) = delete;
  CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;
  bool Held() const { return held; }

 private:
  struct rlimit saved {};
  void (*previous)(int) = SIG_DFL;
  bool held = false;
};

// A file size limit on the process makes the write of the first block fail; the block was
// acknowledged, the two CANs follow.
TEST_F(YModemReceive, WriteFailureEndsWith45) {
  int code = -1;
  {
    CFileSizeLimit limit(1000);
    ASSERT_TRUE(limit.Held());
    StartReceive(InDirectory());
    Open("BIG", "5000");
    Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 7)));
    code = Finish();
  }
  EXPECT_EQ(code, RESULT_FILE_WRITE_FAILED);
  EXPECT_EQ(ReceivedCount(), 0);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(Expect(2), CAN_CAN);
}

// A write that fails after its block was acknowledged, with what the sender sends next (the
// next block, or the EOT after the last one) already in: that gets no answer; the two CANs
// follow the ACK, the run ends with 45 and the failing file is not reported received, while a
// file committed before it stays delivered. The same where the arrival handler sends the ACKs
// (no turnaround pause): the ACK of the block whose write fails went from there, and the next
// block gets none.
TEST_F(YModemReceive, WriteFailureAfterTheAckCancelsBeforeAnythingElseIsAnswered) {
  struct CCase {
    const char* what;
    rlim_t limit;                    // the process's file size limit
    std::vector<std::size_t> sizes;  // of the batch's files; the last one fails
    bool handlerPath = false;        // no turnaround pause: the arrival handler ACKs
  };
  const CCase cases[] = {
      {"a middle block", 1500, {5000}},
      {"the last block, then the EOT", 1400, {1500}},
      {"the second file of a batch", 1500, {300, 5000}},
      {"a middle block, ACKed on arrival", 1500, {5000}, true},
      {"the last block, ACKed on arrival, then the EOT", 1400, {1500}, true},
      {"the second file of a batch, ACKed on arrival", 1500, {300, 5000}, true},
  };
  std::vector<bool> fromArrival;  // per ACK sent: whether it went out on the feeding thread
  onSend = [this, &fromArrival](const Bytes& bytes) {
    if (bytes == Bytes{YMODEM_ACK}) fromArrival.push_back(std::this_thread::get_id() == testThread);
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.turnaroundFixed = c.handlerPath ? 0 : -1;
    fromArrival.clear();
    finished = false;
    cursor = 0;
    host.TakeSent();
    for (const auto& entry : std::filesystem::directory_iterator(directory / "in")) {
      std::filesystem::remove_all(entry.path());
    }
    std::vector<Bytes> contents;
    CFileSizeLimit limit(c.limit);
    ASSERT_TRUE(limit.Held());
    StartReceive(InDirectory());
    EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
    for (std::size_t f = 0; f < c.sizes.size(); ++f) {
      const std::size_t size = c.sizes[f];
      const std::string name = "F" + std::to_string(f) + ".BIN";
      contents.push_back(Random(size, static_cast<unsigned>(30 + f)));
      Feed(MakeHeader(name, std::to_string(size)));
      SkipCs();
      EXPECT_EQ(Expect(2), ACK_C);
      bool failing = false;
      std::size_t offset = 0;
      for (std::uint8_t number = 1; offset < size && !failing; ++number, offset += 1024) {
        const std::size_t count = std::min<std::size_t>(1024, size - offset);
        const auto begin = contents[f].begin() + static_cast<std::ptrdiff_t>(offset);
        if (c.handlerPath) RunFor(20ms);  // the engine waits, the ACK armed
        Feed(MakeBlock(YMODEM_STX, number, Bytes(begin, begin + static_cast<std::ptrdiff_t>(count)),
                       0x1A));
        EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
        EXPECT_EQ(fromArrival.back(), c.handlerPath);
        failing = offset + count > c.limit;
        if (failing) {
          const bool last = offset + count == size;
          Feed(last ? Bytes{YMODEM_EOT}
                    : MakeBlock(YMODEM_STX, static_cast<std::uint8_t>(number + 1),
                                Random(1024, 40)));
        }
      }
      if (!failing) {
        SendEot();
        continue;
      }
      EXPECT_EQ(Expect(2), CAN_CAN);
      EXPECT_EQ(Finish(), RESULT_FILE_WRITE_FAILED);
      EXPECT_EQ(host.Sent().size(), cursor) << "nothing after the CANs";
      ASSERT_EQ(ReceivedCount(), static_cast<int>(f));
      for (std::size_t before = 0; before < f; ++before) {
        const std::string name = "F" + std::to_string(before) + ".BIN";
        EXPECT_EQ(Received(static_cast<int>(before)), platform::JoinPath(InDirectory(), name));
        EXPECT_EQ(ReadFile(In(name)), contents[before]);
      }
      break;
    }
    EXPECT_TRUE(finished) << "the last file's write did not fail";
  }
  onSend = nullptr;
}
#endif

// A directory that does not exist: the file cannot be created; two CANs, result 44.
TEST_F(YModemReceive, MissingDirectoryEndsWith44AndCancels) {
  StartReceive((directory / "no-such-directory").string());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Feed(MakeHeader("M.BIN", "10"));
  EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
  SkipCs();
  EXPECT_EQ(Expect(2), CAN_CAN);
}

// Two CANs from the sender end the receive with 41 after four CANs, wherever they come.
TEST_F(YModemReceive, TwoCansAtEveryStage) {
  enum Stage { HANDSHAKE, HEADER, DATA, EOT };
  for (Stage stage : {HANDSHAKE, HEADER, DATA, EOT}) {
    SCOPED_TRACE(stage);
    finished = false;
    cursor = 0;
    host.TakeSent();
    StartReceive(InDirectory());
    EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
    if (stage == HEADER) {
      Feed(MakeHeader("D", "1500"));
      SkipCs();
      Expect(2);
      Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 8)));
      Expect(1);
      Feed(MakeBlock(YMODEM_STX, 2, Random(476, 8)));
      Expect(1);
      SendEot();
    }
    if (stage == DATA || stage == EOT) {
      Feed(MakeHeader("D", "10"));
      SkipCs();
      Expect(2);
    }
    if (stage == EOT) {
      Feed(MakeBlock(YMODEM_STX, 1, Random(10, 9)));
      Expect(1);
    }
    Feed(CAN_CAN);
    EXPECT_EQ(Finish(), RESULT_PEER_ENDED);
    SkipCs();
    EXPECT_EQ(Expect(4), CAN_FOUR);
    EXPECT_EQ(ReceivedCount(), stage == HEADER ? 1 : 0);
  }
}

// Every acknowledged block is in the partial file, also one the arrival handler acknowledged
// just before the break (no turnaround pause).
TEST_F(YModemReceive, BreakSendsTwoCansAndKeepsThePartialFileUnlisted) {
  for (const std::int32_t turnaround : {-1, 0}) {
    SCOPED_TRACE(turnaround);
    finished = false;
    cursor = 0;
    host.TakeSent();
    host.turnaroundFixed = turnaround;
    std::filesystem::remove_all(In("PART"));
    StartReceive(InDirectory());
    Open("PART", "5000");
    if (turnaround == 0) RunFor(20ms);
    Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 10)));
    EXPECT_EQ(host.Sent().size() == cursor + 1, turnaround == 0) << "ACKed on arrival";
    Expect(1);
    EXPECT_EQ(Abort(), RESULT_ABORTED);
    EXPECT_EQ(Expect(2), CAN_CAN);
    EXPECT_EQ(ReceivedCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(In("PART")), 1024u);
  }
}

}  // namespace
}  // namespace pelmora::testing
