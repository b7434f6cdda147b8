// ReceiveBatch against a scripted sender on the fake host.
#include <csignal>
#include <filesystem>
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
  ASSERT_EQ(engine.GetFileCount(), 1);
  EXPECT_EQ(engine.GetFile(0), platform::JoinPath(InDirectory(), "A.TXT"));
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
      auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(Expect(1), Bytes{YMODEM_NAK});
      EXPECT_GE(std::chrono::steady_clock::now() - before, 90ms);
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
  EXPECT_EQ(engine.GetFile(0), platform::JoinPath(InDirectory(), "A.TXT"));
}

// Lost answers: a silent line makes the receiver ask again, a block 0 sent again is answered
// again with ACK and C, and a repeat of the last block while the EOT is awaited gets its ACK.
TEST_F(YModemReceive, SilenceReprompsAndRepeatsAreAnsweredAgain) {
  Bytes content = Random(1024, 12);
  StartReceive(InDirectory());
  Open("R.BIN", "1024");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Expect(2, 3s), (Bytes{YMODEM_NAK, YMODEM_C}));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
  Feed(MakeHeader("R.BIN", "1024"));
  EXPECT_EQ(Expect(2), ACK_C);
  Bytes block = MakeBlock(YMODEM_STX, 1, content);
  Feed(Bytes(block.begin(), block.begin() + 500));  // the rest is lost
  EXPECT_EQ(Expect(2, 3s), (Bytes{YMODEM_NAK, YMODEM_C}));
  Feed(block);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  Feed(block);
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  EXPECT_EQ(Expect(1, 3s), Bytes{YMODEM_NAK});  // silence while the EOT is awaited
  SendEot();
  EndBatch();
  EXPECT_EQ(ReadFile(In("R.BIN")), content);
}

TEST_F(YModemReceive, DirectoryTextShorterThanTwoCharacters) {
  engine.AddFile("queued");
  for (const char* text : {"", "x"}) {
    finished = false;
    StartReceive(text);
    EXPECT_EQ(Finish(), RESULT_NOT_HANDLED);
  }
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_EQ(engine.GetFileCount(), 0);  // the list is emptied all the same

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
  EXPECT_EQ(engine.GetFileCount(), 0);
}

TEST_F(YModemReceive, BadBlockZeroGetsNakThenC) {
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  Bytes header = MakeHeader("B.BIN", "1");
  Bytes spoilt = header;
  spoilt[132] ^= 0x01;
  Feed(spoilt);
  SkipCs();
  EXPECT_EQ(Expect(2), (Bytes{YMODEM_NAK, YMODEM_C}));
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
  EXPECT_EQ(engine.GetFileCount(), 2);
}

TEST_F(YModemReceive, KnownNameEndsTheBatchWithSuccess) {
  StartReceive(InDirectory());
  Open("SUB\\A.TXT", "1");
  Feed(MakeBlock(YMODEM_STX, 1, {'1'}));
  Expect(1);
  SendEot();
  Feed(MakeHeader("OTHER\\A.TXT", "1"));
  EXPECT_EQ(Expect(2), ACK_C);
  EXPECT_EQ(Finish(), RESULT_OK);
  ASSERT_EQ(engine.GetFileCount(), 1);
  EXPECT_EQ(engine.GetFile(0), platform::JoinPath(InDirectory(), "A.TXT"));
  EXPECT_EQ(ReadFile(In("A.TXT")), Bytes{'1'});
  EXPECT_FALSE(std::filesystem::exists(In("SUB\\A.TXT")));
}

TEST_F(YModemReceive, NamesThatWouldLeaveTheDirectoryCreateNothing) {
  for (const char* name : {"../", "..", "C:.", "x/"}) {
    SCOPED_TRACE(name);
    finished = false;
    cursor = 0;
    host.TakeSent();
    StartReceive(InDirectory());
    Open(name, "5");
    EXPECT_EQ(Finish(), RESULT_FILE_OPEN_FAILED);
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
  SendEot();
  EndBatch();
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadFile(In("NEG")), expected);
  EXPECT_EQ(host.progressTotal, 0.0);
}

TEST_F(YModemReceive, EarlyEotIsDroppedUntilTheAnnouncedSizeArrived) {
  StartReceive(InDirectory());
  Open("LATE", "2000");
  Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 5)));
  Expect(1);
  Feed(YMODEM_EOT);
  EXPECT_TRUE(SentWithin(200ms).empty());
  Feed(MakeBlock(YMODEM_STX, 2, Random(1024, 6)));
  EXPECT_EQ(Expect(1), Bytes{YMODEM_ACK});
  SendEot();
  EndBatch();
  EXPECT_EQ(std::filesystem::file_size(In("LATE")), 2000u);
}

#ifndef _WIN32
// A file size limit on the process makes the write of the first block fail.
TEST_F(YModemReceive, WriteFailureEndsWith45) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  StartReceive(InDirectory());
  Open("BIG", "5000");
  Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 7)));
  int code = Finish();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(code, RESULT_FILE_WRITE_FAILED);
  EXPECT_EQ(engine.GetFileCount(), 0);
  EXPECT_TRUE(SentWithin(50ms).empty());
}
#endif

// One CAN from the sender ends the receive with 41 after four CANs, wherever it comes.
TEST_F(YModemReceive, OneCanAtEveryStage) {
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
    Feed(YMODEM_CAN);
    EXPECT_EQ(Finish(), RESULT_PEER_ENDED);
    SkipCs();
    EXPECT_EQ(Expect(4), CAN_FOUR);
    EXPECT_EQ(engine.GetFileCount(), stage == HEADER ? 1 : 0);
  }
}

TEST_F(YModemReceive, BreakSendsTwoCansAndKeepsThePartialFileUnlisted) {
  StartReceive(InDirectory());
  Open("PART", "5000");
  Feed(MakeBlock(YMODEM_STX, 1, Random(1024, 10)));
  Expect(1);
  EXPECT_EQ(Abort(), RESULT_ABORTED);
  EXPECT_EQ(Expect(2), CAN_CAN);
  EXPECT_EQ(engine.GetFileCount(), 0);
  EXPECT_EQ(std::filesystem::file_size(In("PART")), 1024u);
}

}  // namespace
}  // namespace pelmora::testing
