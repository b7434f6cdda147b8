// The XModem engine on the fake host's virtual clock: its blocks, our sender against a scripted
// receiver and our receiver against a scripted sender. The scripted peers answer from the
// engine's own sends (SetPeer) a few milliseconds later (DeliverAt), so a run of minutes of
// protocol time takes no wall time, and every run ends: past VIRTUAL_LIMIT the pump hook breaks
// it off, and the test fails on the result.
#include "xmodem/xmodem_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engines/engine_factory.h"
#include "testing/fake_transfer_host.h"
#include "transfer/transfer_codes.h"
#include "xmodem/xmodem_frame.h"

namespace pelmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t VIRTUAL_LIMIT_MS = 30 * 60 * 1000;
constexpr std::int64_t ANSWER_DELAY_MS = 5;
const Bytes CAN_CAN = {XMODEM_CAN, XMODEM_CAN};

Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  if (!bytes.empty() && bytes.back() == XMODEM_PADDING) bytes.back() = 'x';
  return bytes;
}

// The received bytes begin with the sent ones.
bool StartsWith(const Bytes& got, const Bytes& sent) {
  return got.size() >= sent.size() && std::equal(sent.begin(), sent.end(), got.begin());
}

Bytes Frame(std::uint8_t number, const Bytes& data, std::int32_t n, CXModemCheck check) {
  CByteBuffer frame;
  BuildXModemDataFrame(frame, number, data.data(), static_cast<std::int32_t>(data.size()), n,
                       check);
  return Bytes(frame.Data(), frame.Data() + frame.GetLength());
}

// The run of one engine on the test thread against a scripted peer.
class XModemEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    directory =
        std::filesystem::temp_directory_path() /
        ("xmodem-" + std::string(info->name()) + "-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(directory);
    host.UseVirtualClock();
    host.SetArrivalHandler([this] { return engine.OnBytesArrived(); });
    host.SetPumpHook([this] {
      if (host.NowMilliseconds() > VIRTUAL_LIMIT_MS) token->Cancel();
    });
    host.SetPeer([this](const Bytes& bytes) {
      if (peer) peer(bytes);
    });
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string Path(const std::string& name) const { return (directory / name).string(); }
  std::string WriteFile(const std::string& name, const Bytes& content) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return Path(name);
  }
  Bytes ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  CTransferRequest Request(const std::string& path) const {
    CTransferRequest request;
    request.code = TRANSFER_XMODEM;
    request.path = path;
    request.xModem = settings;
    request.cancel = token;
    return request;
  }
  int Send(const std::string& path) { return engine.Send(host, Request(path)); }
  int Receive(const std::string& path) {
    CReceiveReport report;
    return engine.Receive(host, Request(path), report);
  }
  // The peer's answer, a moment after what the engine sent.
  void Answer(const Bytes& bytes) {
    host.DeliverAt(host.NowMilliseconds() + ANSWER_DELAY_MS, bytes);
  }
  void Answer(std::uint8_t byte) { Answer(Bytes{byte}); }

  CFakeTransferHost host;
  CXModemEngine engine;
  CXModemSettings settings;
  std::shared_ptr<CCancelToken> token = std::make_shared<CCancelToken>();
  std::function<void(const Bytes&)> peer;
  std::filesystem::path directory;
};

// ---------------------------------------------------------------------------------------------
// Blocks

TEST(XModemFrame, CrcAndChecksumOfTheCheckText) {
  const std::string text = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(XModemCrc16(bytes, 9), 0x31C3);
  EXPECT_EQ(XModemChecksum(bytes, 9), static_cast<std::uint8_t>(0x31 + 0x32 + 0x33 + 0x34 + 0x35 +
                                                                0x36 + 0x37 + 0x38 + 0x39));
}

TEST(XModemFrame, LayoutsPaddingAndChecks) {
  struct CCase {
    std::int32_t n;
    CXModemCheck check;
    std::uint8_t lead;
    std::size_t length;
  };
  const Bytes data = {'a', 'b', 'c'};
  for (const CCase& c : {CCase{128, CXModemCheck::CRC16, XMODEM_SOH, 133},
                         CCase{1024, CXModemCheck::CRC16, XMODEM_STX, 1029},
                         CCase{128, CXModemCheck::CHECKSUM, XMODEM_SOH, 132}}) {
    Bytes frame = Frame(7, data, c.n, c.check);
    ASSERT_EQ(frame.size(), c.length);
    EXPECT_EQ(frame[0], c.lead);
    EXPECT_EQ(frame[1], 7);
    EXPECT_EQ(frame[2], 0xF8);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 3));
    EXPECT_TRUE(std::all_of(frame.begin() + 6, frame.begin() + 3 + c.n,
                            [](std::uint8_t b) { return b == XMODEM_PADDING; }));
    EXPECT_TRUE(CheckXModemFrame(frame.data(), c.n, c.check));
    Bytes bad = frame;
    bad.back() ^= 0x01;  // the check's last byte
    EXPECT_FALSE(CheckXModemFrame(bad.data(), c.n, c.check));
    bad = frame;
    bad[2] = 0xF7;  // the complement
    EXPECT_FALSE(CheckXModemFrame(bad.data(), c.n, c.check));
    bad = frame;
    bad[10] ^= 0x40;  // a data byte
    EXPECT_FALSE(CheckXModemFrame(bad.data(), c.n, c.check));
  }
}

TEST(XModemFactory, TheCodeIsTheToolsOnly) {
  EXPECT_EQ(CreateEngine(TRANSFER_XMODEM), nullptr);
  EXPECT_EQ(CreateEngine(TRANSFER_XMODEM, CEngineScope::AUTOMATION), nullptr);
  EXPECT_NE(CreateEngine(TRANSFER_XMODEM, CEngineScope::TOOL), nullptr);
  EXPECT_NE(CreateEngine(TRANSFER_YMODEM, CEngineScope::AUTOMATION), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Send, against a scripted receiver

// A receiver as the line shows it: asks with `request`, takes blocks of its check, answers each
// from `answers` (ACK when they run out), answers EOTs from `eotAnswers` (ACK when they run
// out). Records what it took.
class CScriptedReceiver {
 public:
  CScriptedReceiver(XModemEngineTest* test, CXModemCheck check) : test(test), check(check) {}
  std::function<std::vector<std::uint8_t>(int block)> answerBlock;  // by blocks seen, from 0
  std::vector<std::vector<std::uint8_t>> eotAnswers;
  Bytes line;                         // what the engine sent, not yet parsed
  std::vector<Bytes> blocks;          // every whole block seen, in order
  std::vector<std::int32_t> lengths;  // their data lengths
  Bytes data;                         // the data of the blocks taken (in number order)
  int eots = 0;
  int cans = 0;
  int early = 0;  // frames sent before the answer to the previous one had arrived
  std::int64_t answerAt = 0;
  std::uint8_t expected = 1;

  void OnSent(const Bytes& bytes);

 private:
  XModemEngineTest* test;
  CXModemCheck check;
};

class XModemSend : public XModemEngineTest {
 public:
  // The scripted receiver's answer, a moment later.
  void ReplyFor(const Bytes& bytes) {
    if (!bytes.empty()) Answer(bytes);
  }

 protected:
  // Plays `receiver`, which asks with request once the send has opened the line.
  int SendTo(CScriptedReceiver& receiver, std::uint8_t request, const std::string& path) {
    peer = [&receiver](const Bytes& bytes) { receiver.OnSent(bytes); };
    host.DeliverAt(host.NowMilliseconds() + 1, Bytes{request});  // after the open
    return Send(path);
  }
  friend class CScriptedReceiver;  // reads the host's clock
};

void CScriptedReceiver::OnSent(const Bytes& bytes) {
  line.insert(line.end(), bytes.begin(), bytes.end());
  auto* send = static_cast<XModemSend*>(test);
  if (bytes.front() != XMODEM_CAN && send->host.NowMilliseconds() < answerAt) ++early;
  while (!line.empty()) {
    const std::uint8_t lead = line.front();
    if (lead == XMODEM_EOT) {
      line.erase(line.begin());
      const Bytes reply =
          eots < static_cast<int>(eotAnswers.size()) ? eotAnswers[eots] : Bytes{XMODEM_ACK};
      ++eots;
      answerAt = send->host.NowMilliseconds() + ANSWER_DELAY_MS;
      send->ReplyFor(reply);
      continue;
    }
    if (lead == XMODEM_CAN) {
      ++cans;
      line.erase(line.begin());
      continue;
    }
    const std::int32_t n = XModemDataLength(lead);
    ASSERT_NE(n, 0) << "the sender sent a stray byte " << int(lead);
    const std::size_t length = static_cast<std::size_t>(n + XModemOverhead(check));
    if (line.size() < length) return;
    Bytes block(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(length));
    line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_TRUE(CheckXModemFrame(block.data(), n, check));
    const int index = static_cast<int>(blocks.size());
    blocks.push_back(block);
    lengths.push_back(n);
    const Bytes reply = answerBlock ? answerBlock(index) : Bytes{XMODEM_ACK};
    if (!reply.empty() && reply.back() == XMODEM_ACK && block[1] == expected) {
      data.insert(data.end(), block.begin() + 3, block.begin() + 3 + n);
      ++expected;
    }
    if (!reply.empty()) answerAt = send->host.NowMilliseconds() + ANSWER_DELAY_MS;
    send->ReplyFor(reply);
  }
}

TEST_F(XModemSend, BlockLengthsChecksAndPadding) {
  struct CCase {
    std::size_t size;
    std::uint8_t request;
    std::int32_t blockSize;
    std::vector<std::int32_t> lengths;
  };
  const std::vector<std::int32_t> seven(7, 128);
  for (const CCase& c :
       {CCase{1, XMODEM_C, 1024, {128}}, CCase{128, XMODEM_C, 1024, {128}},
        CCase{896, XMODEM_C, 1024, seven}, CCase{897, XMODEM_C, 1024, {1024}},
        CCase{1025, XMODEM_C, 1024, {1024, 128}}, CCase{2048, XMODEM_C, 1024, {1024, 1024}},
        CCase{300, XMODEM_C, 128, {128, 128, 128}},
        CCase{1025, XMODEM_NAK, 1024, std::vector<std::int32_t>(9, 128)}}) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", request " + std::to_string(c.request) +
                 ", blocks " + std::to_string(c.blockSize));
    settings.blockSize = c.blockSize;
    const Bytes content = Random(c.size, static_cast<unsigned>(c.size));
    const std::string path = WriteFile("out.bin", content);
    CScriptedReceiver receiver(
        this, c.request == XMODEM_C ? CXModemCheck::CRC16 : CXModemCheck::CHECKSUM);
    EXPECT_EQ(SendTo(receiver, c.request, path), RESULT_OK);
    EXPECT_EQ(receiver.lengths, c.lengths);
    ASSERT_TRUE(StartsWith(receiver.data, content));
    EXPECT_LT(receiver.data.size() - content.size(), 128u);
    EXPECT_TRUE(std::all_of(receiver.data.begin() + static_cast<std::ptrdiff_t>(content.size()),
                            receiver.data.end(),
                            [](std::uint8_t b) { return b == XMODEM_PADDING; }));
    EXPECT_EQ(receiver.eots, 1);
    EXPECT_EQ(receiver.cans, 0);
    EXPECT_EQ(receiver.early, 0);
    for (std::size_t i = 0; i < receiver.blocks.size(); ++i) {
      EXPECT_EQ(receiver.blocks[i][1], static_cast<std::uint8_t>(i + 1));
    }
    host.TakeSent();
  }
}

TEST_F(XModemSend, AnEmptyFileIsItsEotAlone) {
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  EXPECT_EQ(SendTo(receiver, XMODEM_C, WriteFile("empty", {})), RESULT_OK);
  EXPECT_TRUE(receiver.blocks.empty());
  EXPECT_EQ(host.Sent(), Bytes{XMODEM_EOT});
}

TEST_F(XModemSend, NakAndGarbageGetTheSameBlockAgainAndANakedEotIsSentAgain) {
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  receiver.answerBlock = [](int index) {
    if (index == 1) return Bytes{'?', '!', XMODEM_NAK};  // noise, then the request again
    return Bytes{XMODEM_ACK};
  };
  receiver.eotAnswers = {{XMODEM_NAK}};
  const Bytes content = Random(2500, 3);
  EXPECT_EQ(SendTo(receiver, XMODEM_C, WriteFile("f", content)), RESULT_OK);
  // The second block twice, then 452 bytes in short blocks.
  EXPECT_EQ(receiver.lengths, (std::vector<std::int32_t>{1024, 1024, 1024, 128, 128, 128, 128}));
  ASSERT_EQ(receiver.blocks.size(), 7u);
  EXPECT_EQ(receiver.blocks[1], receiver.blocks[2]);
  EXPECT_EQ(receiver.eots, 2);
  EXPECT_TRUE(StartsWith(receiver.data, content));
}

TEST_F(XModemSend, WhatCameWithTheFirstRequestAnswersNoBlock) {
  // A receiver that asked several times before the send began, with a stray ACK among them:
  // none of it answers the first block.
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  peer = [&receiver](const Bytes& bytes) { receiver.OnSent(bytes); };
  host.DeliverAt(1, Bytes{XMODEM_C, XMODEM_C, XMODEM_ACK, XMODEM_C});
  const Bytes content = Random(3000, 4);
  EXPECT_EQ(Send(WriteFile("f", content)), RESULT_OK);
  EXPECT_EQ(receiver.lengths, (std::vector<std::int32_t>{1024, 1024, 1024}));
  EXPECT_EQ(receiver.early, 0);
  EXPECT_TRUE(StartsWith(receiver.data, content));
}

TEST_F(XModemSend, SilenceResendsEveryTenSecondsThenCancels) {
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  receiver.answerBlock = [](int) { return Bytes{}; };
  EXPECT_EQ(SendTo(receiver, XMODEM_C, WriteFile("f", Random(100, 5))), RESULT_PEER_ENDED);
  EXPECT_EQ(receiver.blocks.size(), static_cast<std::size_t>(XMODEM_MAX_RETRIES));
  EXPECT_EQ(receiver.cans, 2);
  // 20 sends, 10 s apart, then the cancel.
  EXPECT_GE(host.NowMilliseconds(), XMODEM_MAX_RETRIES * XMODEM_ANSWER_TIMEOUT_MS);
  EXPECT_LT(host.NowMilliseconds(), (XMODEM_MAX_RETRIES + 1) * XMODEM_ANSWER_TIMEOUT_MS);
}

TEST_F(XModemSend, TheReceiversCancelIsConfirmed) {
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  receiver.answerBlock = [](int index) { return index == 1 ? CAN_CAN : Bytes{XMODEM_ACK}; };
  EXPECT_EQ(SendTo(receiver, XMODEM_C, WriteFile("f", Random(5000, 6))), RESULT_PEER_ENDED);
  EXPECT_EQ(receiver.blocks.size(), 2u);
  EXPECT_EQ(receiver.cans, 4);
}

TEST_F(XModemSend, ALoneDamagedCanIsNoCancel) {
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  receiver.answerBlock = [](int index) {
    return index == 0 ? Bytes{XMODEM_CAN, XMODEM_ACK} : Bytes{XMODEM_ACK};
  };
  const Bytes content = Random(2000, 7);
  EXPECT_EQ(SendTo(receiver, XMODEM_C, WriteFile("f", content)), RESULT_OK);
  EXPECT_TRUE(StartsWith(receiver.data, content));
}

TEST_F(XModemSend, BreakBeforeTheRequestSendsNothingLaterTwoCans) {
  peer = nullptr;
  const std::string path = WriteFile("f", Random(5000, 8));
  host.SetPumpHook([this] {
    if (host.NowMilliseconds() >= 3000) token->Cancel();
  });
  EXPECT_EQ(Send(path), RESULT_ABORTED);
  EXPECT_TRUE(host.Sent().empty());

  token = std::make_shared<CCancelToken>();
  host.SetPumpHook(nullptr);
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  receiver.answerBlock = [this](int index) {
    if (index == 2) token->Cancel();
    return Bytes{XMODEM_ACK};
  };
  peer = [&receiver](const Bytes& bytes) { receiver.OnSent(bytes); };
  host.DeliverAt(host.NowMilliseconds() + 1, Bytes{XMODEM_C});
  EXPECT_EQ(Send(path), RESULT_ABORTED);
  EXPECT_EQ(receiver.cans, 2);
}

// Windows refuses to shorten a file that the send holds open (it shares reading only).
#ifndef _WIN32
TEST_F(XModemSend, AFileShortenedWhileItIsSentEndsWithTheReadFailure) {
  const std::string path = WriteFile("f", Random(5000, 15));
  CScriptedReceiver receiver(this, CXModemCheck::CRC16);
  receiver.answerBlock = [&path](int index) {
    if (index == 0) std::filesystem::resize_file(path, 1500);
    return Bytes{XMODEM_ACK};
  };
  EXPECT_EQ(SendTo(receiver, XMODEM_C, path), RESULT_FILE_READ_FAILED);
  EXPECT_EQ(receiver.blocks.size(), 1u);  // nothing short of the size it had is sent as data
  EXPECT_EQ(receiver.eots, 0);
  EXPECT_EQ(receiver.cans, 2);
}
#endif

TEST_F(XModemSend, AFileThatCannotBeOpenedIsRefused) {
  EXPECT_EQ(Send(Path("missing")), RESULT_FILE_OPEN_FAILED);
  for (std::uint8_t b : host.Sent()) EXPECT_EQ(b, XMODEM_CAN);
}

// ---------------------------------------------------------------------------------------------
// Receive, against a scripted sender

// A sender as the line shows it: waits for C or NAK, sends the content in blocks of `n` with
// the check the request asked for, each until ACKed, then EOT until ACKed. Faults: the first
// `ignoreRequests` requests go unheard; `damage(index)` spoils the sending numbered index;
// `skip(index)` loses it.
class CScriptedSender {
 public:
  Bytes content;
  std::int32_t n = 1024;
  int ignoreRequests = 0;
  std::function<bool(int)> damage = [](int) { return false; };
  std::function<bool(int)> lose = [](int) { return false; };
  std::function<bool(int)> loseAck = [](int) { return false; };  // sends the block again
  bool checksumOnly = false;                                     // answers only NAK requests
  std::vector<std::pair<std::int64_t, std::uint8_t>>
      requests;  // (time, byte) of every C/NAK before the first block
  int sendings = 0;
  int eots = 0;
  int cans = 0;
  bool done = false;
  bool started = false;
  CXModemCheck check = CXModemCheck::CRC16;
  std::size_t position = 0;  // content sent and acknowledged
  std::uint8_t number = 1;

  Bytes NextBlock() const {
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(n), content.size() - position);
    Bytes data(content.begin() + static_cast<std::ptrdiff_t>(position),
               content.begin() + static_cast<std::ptrdiff_t>(position + count));
    return Frame(number, data, n, check);
  }
};

class XModemReceive : public XModemEngineTest {
 protected:
  int ReceiveFrom(CScriptedSender& sender, const std::string& name) {
    peer = [this, &sender](const Bytes& bytes) {
      for (std::uint8_t b : bytes) OnByte(sender, b);
    };
    return Receive(Path(name));
  }

  void Go(CScriptedSender& sender) {
    if (sender.position >= sender.content.size()) {
      ++sender.eots;
      Answer(XMODEM_EOT);
      return;
    }
    const int index = sender.sendings++;
    if (sender.lose(index)) return;
    Bytes block = sender.NextBlock();
    if (sender.damage(index)) block[5] ^= 0x20;
    Answer(block);
  }

  void OnByte(CScriptedSender& sender, std::uint8_t b) {
    if (sender.done) return;
    if (b == XMODEM_CAN) {
      ++sender.cans;
      return;
    }
    if (!sender.started) {
      if (b != XMODEM_C && b != XMODEM_NAK) return;
      sender.requests.emplace_back(host.NowMilliseconds(), b);
      if (static_cast<int>(sender.requests.size()) <= sender.ignoreRequests) return;
      if (sender.checksumOnly && b != XMODEM_NAK) return;
      sender.started = true;
      sender.check = b == XMODEM_C ? CXModemCheck::CRC16 : CXModemCheck::CHECKSUM;
      if (sender.check == CXModemCheck::CHECKSUM) sender.n = 128;
      Go(sender);
      return;
    }
    if (b == XMODEM_ACK) {
      if (sender.position >= sender.content.size()) {
        sender.done = true;  // the EOT was taken
        return;
      }
      const int index = sender.sendings - 1;
      if (sender.loseAck(index)) {  // the ACK is lost on the line: the same block again
        sender.loseAck = [](int) { return false; };
        Go(sender);
        return;
      }
      sender.position += std::min<std::size_t>(static_cast<std::size_t>(sender.n),
                                               sender.content.size() - sender.position);
      ++sender.number;
      Go(sender);
    } else if (b == XMODEM_NAK || b == XMODEM_C) {
      Go(sender);
    }
  }
};

TEST_F(XModemReceive, ChecksBlockLengthsAndPadding) {
  struct CCase {
    std::size_t size;
    std::int32_t n;
    bool checksumOnly;
    bool strip;
  };
  for (const CCase& c :
       {CCase{1, 1024, false, false}, CCase{1, 1024, false, true}, CCase{1025, 1024, false, false},
        CCase{1025, 1024, false, true}, CCase{1024, 1024, false, true},
        CCase{300, 128, false, true}, CCase{300, 128, true, false}, CCase{300, 128, true, true}}) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " n " + std::to_string(c.n) +
                 (c.checksumOnly ? " checksum" : " crc") + (c.strip ? " stripped" : " kept"));
    CScriptedSender sender;
    sender.content = Random(c.size, static_cast<unsigned>(c.size + c.n));
    sender.n = c.n;
    sender.checksumOnly = c.checksumOnly;
    settings.stripPadding = c.strip;
    peer = [this, &sender](const Bytes& bytes) {
      for (std::uint8_t b : bytes) OnByte(sender, b);
    };
    EXPECT_EQ(Receive(Path("in.bin")), RESULT_OK);
    EXPECT_TRUE(sender.done);
    EXPECT_EQ(sender.eots, 2);  // the first EOT is asked for again
    const Bytes got = ReadFile("in.bin");
    if (c.strip) {
      EXPECT_EQ(got, sender.content);
    } else {
      const std::size_t block = c.checksumOnly ? 128u : static_cast<std::size_t>(c.n);
      ASSERT_EQ(got.size(), (c.size + block - 1) / block * block);
      EXPECT_TRUE(StartsWith(got, sender.content));
      EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(c.size), got.end(),
                              [](std::uint8_t b) { return b == XMODEM_PADDING; }));
    }
  }
}

TEST_F(XModemReceive, StrippingTakesOnlyTheLastBlocksTrailingPadding) {
  // 0x1A within the file and at the end of an earlier block stays; the last block's go.
  CScriptedSender sender;
  sender.n = 128;
  sender.content = Bytes(128, XMODEM_PADDING);
  sender.content.push_back('a');
  sender.content.push_back(XMODEM_PADDING);
  sender.content.push_back('b');
  settings.stripPadding = true;
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_OK);
  EXPECT_EQ(ReadFile("in.bin"), sender.content);
}

TEST_F(XModemReceive, AFileEndingInPaddingBytesKeepsThemUnlessStripped) {
  CScriptedSender sender;
  sender.n = 128;
  sender.content = Random(200, 9);
  sender.content.insert(sender.content.end(), 3, XMODEM_PADDING);
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_OK);
  const Bytes got = ReadFile("in.bin");
  ASSERT_EQ(got.size(), 256u);
  EXPECT_TRUE(StartsWith(got, sender.content));
}

TEST_F(XModemReceive, CRequestsThenTheChecksumFallback) {
  CScriptedSender sender;
  sender.content = Random(500, 10);
  sender.checksumOnly = true;
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_OK);
  ASSERT_EQ(sender.requests.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sender.requests[i].second, XMODEM_C);
    EXPECT_EQ(sender.requests[i].first, i * 1000);
  }
  EXPECT_EQ(sender.requests[5], (std::pair<std::int64_t, std::uint8_t>{5000, XMODEM_NAK}));
  EXPECT_TRUE(StartsWith(ReadFile("in.bin"), sender.content));
}

TEST_F(XModemReceive, DamagedLostAndRepeatedBlocks) {
  CScriptedSender sender;
  sender.content = Random(5000, 11);
  sender.damage = [](int index) { return index == 1; };
  sender.lose = [](int index) { return index == 3; };
  sender.loseAck = [](int index) { return index == 4; };
  settings.stripPadding = true;
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_OK);
  EXPECT_EQ(ReadFile("in.bin"), sender.content);
  EXPECT_EQ(sender.cans, 0);
}

TEST_F(XModemReceive, TheSendersCancelIsConfirmedAndTheDataTakenIsKept) {
  CScriptedSender sender;
  sender.content = Random(5000, 12);
  peer = [this, &sender](const Bytes& bytes) {
    for (std::uint8_t b : bytes) {
      if (b == XMODEM_ACK && sender.number == 2) {
        Answer(CAN_CAN);
        sender.done = true;
      }
      OnByte(sender, b);
    }
  };
  EXPECT_EQ(Receive(Path("in.bin")), RESULT_PEER_ENDED);
  const Bytes sent = host.Sent();
  EXPECT_TRUE(std::equal(sent.end() - 4, sent.end(), Bytes(4, XMODEM_CAN).begin()));
  // Both acknowledged blocks are on the disk (the fake host writes in place).
  const Bytes got = ReadFile("in.bin");
  ASSERT_EQ(got.size(), 2048u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sender.content.begin()));
}

TEST_F(XModemReceive, ASilentSenderIsAskedAgainThenCancelled) {
  CScriptedSender sender;
  sender.content = Random(5000, 13);
  sender.lose = [](int index) { return index >= 1; };
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_PEER_ENDED);
  // The first block, the one its ACK asked for, then one for each NAK.
  EXPECT_EQ(sender.sendings, 2 + XMODEM_MAX_RETRIES);
  EXPECT_EQ(sender.cans, 2);
  // A NAK a second after each silence.
  EXPECT_GE(host.NowMilliseconds(), XMODEM_MAX_RETRIES * XMODEM_QUIET_MS);
}

TEST_F(XModemReceive, ABreakSendsTwoCans) {
  CScriptedSender sender;
  sender.content = Random(5000, 14);
  sender.lose = [this](int index) {
    if (index == 2) token->Cancel();
    return false;
  };
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_ABORTED);
  EXPECT_EQ(sender.cans, 2);
}

TEST_F(XModemReceive, AFileThatCannotBeCreatedAsksForNothing) {
  CScriptedSender sender;
  EXPECT_EQ(ReceiveFrom(sender, "no/such/dir/in.bin"), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(XModemReceive, AnEmptyFileIsTheEotAlone) {
  CScriptedSender sender;  // no content: EOT at once
  EXPECT_EQ(ReceiveFrom(sender, "in.bin"), RESULT_OK);
  EXPECT_TRUE(std::filesystem::exists(Path("in.bin")));
  EXPECT_EQ(std::filesystem::file_size(Path("in.bin")), 0u);
  EXPECT_EQ(sender.eots, 2);
}

}  // namespace
}  // namespace pelmora::testing
