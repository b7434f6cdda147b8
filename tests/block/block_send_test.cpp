// The block engine's send procedure against the scripted peer on the fake host.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/block/block_engine_fixture.h"
#include "tests/block/block_test_support.h"
#include "tests/block/block_virtual_peer.h"

namespace pelmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the engine's Send against a scripted receiver on a fake host and checks the bytes on the
// line, the result code and the host's progress figures. A test writes a source file, starts the
// send as a virtual run, then answers as the receiver: a request draws the header, and an accept
// moves the engine on to the next data frame and finally to the end frame. Engine and peer share
// the one host, so what one sends the other reads. Finish comes last and yields the result of
// Send; tests that break off call Stop on the engine before it.
class BlockSendTest : public ::testing::Test {
 protected:
  BlockSendTest() : peer(host) {}

  std::string MakeFile(const CBytes& content, const std::string& name = "source.bin") {
    const std::string path = dir.File(name);
    WriteFileBytes(path, content);
    return path;
  }
  // Path and name are captured by value because the callbacks live on in the returned run after
  // these parameters are gone. The fixture is captured by pointer, so the run must stay a local of
  // the test body.
  CVirtualRun StartSend(const std::string& path, const std::string& name) {
    return CVirtualRun(
        host, [this] { engine.Stop(); }, [this, path, name] { return engine.Send(path, name); });
  }

  CTempDir dir;
  // Declared before the engine and the peer, which are both constructed from it; members are built
  // in declaration order, so moving it below them would hand them an unconstructed host.
  CLockstepHost host;
  CEngineUnderTest engine{host};
  CVirtualBlockPeer peer;
};

// Pins the frame layout by offset: 2 start bytes, number at 2 (5 wide), length at 7 (3), payload
// at 10 (128), checksum at 138 (3), and the closing 0x03 at 141. In the header the payload holds
// the size at 10 (7 wide) and the name at 17 (14 wide).
TEST_F(BlockSendTest, HeaderAndDataFramesOf300ByteFile) {
  const CBytes content = RandomBytes(300, 1);
  CVirtualRun run = StartSend(MakeFile(content), "Report.TXT");
  const auto header = peer.RequestFrame(seconds(5));
  ASSERT_TRUE(header.has_value());
  const std::string text(header->begin(), header->end());
  EXPECT_EQ(text.substr(0, 2), "\x02\x01");
  EXPECT_EQ(text.substr(2, 5), "1    ");
  EXPECT_EQ(text.substr(7, 3), "128");
  EXPECT_EQ(text.substr(10, 7), "300    ");
  EXPECT_EQ(text.substr(17, 14), "report.txt    ");
  // The size and name take 7 + 14 = 21 payload bytes, so 128 - 21 = 107 spaces must fill the rest,
  // from offset 31 up to the checksum at 138.
  EXPECT_EQ(text.substr(31, 107), std::string(107, ' '));
  EXPECT_EQ(CBlockFrames::Field(*header, 138, 3), CBlockFrames::Checksum(*header));
  EXPECT_EQ(header->at(141), 0x03);
  EXPECT_EQ(*header, CBlockFrames::Header(300, "report.txt"));  // built independently

  peer.SendControl(CBlockFrames::ACCEPT);
  const std::vector<CBytes> expected = CBlockFrames::Data(content);
  // 300 bytes split into 128 + 128 + 44.
  ASSERT_EQ(expected.size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto frame = peer.TakeBlockFrame(seconds(5));
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    EXPECT_EQ(*frame, expected[i]) << "frame " << i;
    // The header has number 1, so data frames count from 2: index 0 carries 2 and index 2 carries
    // 4.
    EXPECT_EQ(CBlockFrames::Field(*frame, 2, 5), static_cast<int>(i) + 2);
    peer.SendControl(CBlockFrames::ACCEPT);
  }
  const std::string last(expected[2].begin(), expected[2].end());
  EXPECT_EQ(last.substr(7, 3), "44 ");
  // The 44 data bytes end at offset 54, and 84 spaces pad the payload to 138. A short frame keeps
  // the full frame length; only its length field tells data from padding.
  EXPECT_EQ(last.substr(10 + 44, 84), std::string(84, ' '));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::END, seconds(3)));
  peer.SendControl(CBlockFrames::ACCEPT);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(host.progressCount, 4);  // header and three data frames
  // The total is the unrounded quotient, 2.34375 for 300 bytes, although three data frames are
  // sent and four progress calls are made.
  EXPECT_DOUBLE_EQ(host.progressTotal, 300 / 128.0);
}

// Where no turnaround pause comes before a data frame, an ACCEPT that arrives alone is answered by
// the arrival handler itself, on the thread that delivers it: the next frame is built already.
// An ACCEPT with other bytes, or a host that wants the pause, leaves the frame to the worker.
TEST_F(BlockSendTest, ALoneAcceptIsAnsweredWithTheNextFrameWhereItArrives) {
  struct CCase {
    const char* label;
    std::int32_t turnaround;
    bool noiseFirst;        // a stray byte comes just before each ACCEPT
    bool sentWhereArrived;  // frames 2 and 3 go out on the delivering thread
  };
  const CCase cases[] = {
      {"a lone ACCEPT", 0, false, true},
      {"an ACCEPT behind a stray byte", 0, true, false},
      {"a turnaround pause asked", 1, false, false},
  };
  const CBytes content = RandomBytes(3 * 128, 9);
  const std::vector<CBytes> expected = CBlockFrames::Data(content);
  const std::string path = MakeFile(content);
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A line of its own for each case: a finished run leaves its host's clock running free.
    CLockstepHost line;
    CEngineUnderTest sender(line);
    CVirtualBlockPeer receiver(line);
    line.turnaroundFixed = c.turnaround;
    std::mutex sendersLock;
    std::vector<bool> onPeerThread;  // per data frame sent
    const std::thread::id peerThread = std::this_thread::get_id();
    line.SetPeer([&](const std::vector<std::uint8_t>& bytes) {
      if (std::find(expected.begin(), expected.end(), bytes) == expected.end()) return;
      const std::lock_guard<std::mutex> guard(sendersLock);
      onPeerThread.push_back(std::this_thread::get_id() == peerThread);
    });
    CVirtualRun run(
        line, [&sender] { sender.Stop(); },
        [&sender, &path] { return sender.Send(path, "ahead"); });
    ASSERT_TRUE(receiver.RequestFrame(seconds(5)).has_value());
    receiver.SendControl(CBlockFrames::ACCEPT);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto frame = receiver.TakeBlockFrame(seconds(5));
      ASSERT_TRUE(frame.has_value()) << "frame " << i;
      EXPECT_EQ(*frame, expected[i]) << "frame " << i;
      // The frame's time on the line: the sender builds the next one and waits.
      EXPECT_TRUE(receiver.Collect(milliseconds(20)).empty());
      if (c.noiseFirst) line.Write({0x55});
      receiver.SendControl(CBlockFrames::ACCEPT);
    }
    ASSERT_TRUE(receiver.WaitForControl(CBlockFrames::END, seconds(3)));
    receiver.SendControl(CBlockFrames::ACCEPT);
    EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
    line.SetPeer(nullptr);
    const std::lock_guard<std::mutex> guard(sendersLock);
    EXPECT_EQ(onPeerThread, (std::vector<bool>{false, c.sentWhereArrived, c.sentWhereArrived}))
        << "each frame went once; the first follows the header's pause";
  }
}

// The file shrinks after the send has announced its size: the read of the frame after the one on
// the wire falls short. That frame is built while the one before it is on the wire, but the
// failure shows only where the send would have read it: the frame on the wire is sent again on
// a request, and once it is accepted the send ends with 47, with nothing more on the line.
#ifndef _WIN32  // Windows refuses to shorten a file that the send holds open
TEST_F(BlockSendTest, AReadThatFailsAheadOfTheWireEndsTheSendOnlyOnceTheFrameBeforeIsAccepted) {
  const CBytes content = RandomBytes(300, 3);
  const std::string path = MakeFile(content);
  CVirtualRun run = StartSend(path, "shrinks");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  std::filesystem::resize_file(path, 200);  // the second frame's read gets 72 of its 128 bytes
  peer.SendControl(CBlockFrames::ACCEPT);
  const std::vector<CBytes> expected = CBlockFrames::Data(content);
  const auto first = peer.TakeBlockFrame(seconds(5));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, expected[0]);
  EXPECT_TRUE(peer.Collect(milliseconds(300)).empty());  // it waits for the answer
  peer.SendControl(CBlockFrames::REQUEST);
  const auto again = peer.TakeBlockFrame(seconds(5));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, expected[0]);
  peer.SendControl(CBlockFrames::ACCEPT);
  EXPECT_TRUE(peer.Collect(milliseconds(2500)).empty());  // no frame, no end frame
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_FILE_READ_FAILED);
  EXPECT_EQ(host.progressCount, 2);  // the header and the first frame
}
#endif

// A file of 0 bytes still costs one data frame, number 2 with length 0, before the end frame. Its
// payload is all spaces and its checksum field reads 0.
TEST_F(BlockSendTest, EmptyFileIsOneDataFrameOfSpacesWithChecksumZero) {
  CVirtualRun run = StartSend(MakeFile({}), "empty");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  const auto frame = peer.TakeBlockFrame(seconds(5));
  ASSERT_TRUE(frame.has_value());
  const std::string text(frame->begin(), frame->end());
  EXPECT_EQ(text.substr(2, 5), "2    ");
  EXPECT_EQ(text.substr(7, 3), "0  ");
  EXPECT_EQ(text.substr(10, 128), std::string(128, ' '));
  EXPECT_EQ(text.substr(138, 3), "0  ");
  peer.SendControl(CBlockFrames::ACCEPT);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::END, seconds(3)));
  peer.SendControl(CBlockFrames::ACCEPT);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
}

class BlockSendSizeTest : public BlockSendTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlockSendSizeTest, ScriptedReceiverGetsTheFileExactly) {
  const CBytes content = RandomBytes(static_cast<std::size_t>(GetParam()), 7);
  CVirtualRun run = StartSend(MakeFile(content), "sized.bin");
  const CPeerOutcome outcome = peer.PlayReceiver({}, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(outcome.file, content);
  EXPECT_EQ(outcome.announcedSize, GetParam());
  EXPECT_EQ(outcome.name, "sized.bin");
  EXPECT_TRUE(outcome.tail.empty());  // nothing after the accepted end frame
}

// The sizes sit on the frame edges: 127 leaves one byte of padding, 128 fills a frame, 129 puts a
// single byte in a second frame, and 256 and 257 repeat this one frame later.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockSendSizeTest,
                         ::testing::Values(0, 1, 127, 128, 129, 256, 257));

// 256 is exactly 2 x 128, so frames 2 and 3 are both full and no empty frame may follow them,
// unlike for the empty file.
TEST_F(BlockSendTest, FileOf256BytesHasNoFrameOfSpacesOnly) {
  const CBytes content(256, 'x');
  CVirtualRun run = StartSend(MakeFile(content), "n");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  for (int number : {2, 3}) {
    const auto frame = peer.TakeBlockFrame(seconds(5));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(CBlockFrames::Field(*frame, 2, 5), number);
    EXPECT_EQ(CBlockFrames::Field(*frame, 7, 3), 128);
    peer.SendControl(CBlockFrames::ACCEPT);
  }
  // The next thing on the line is the end frame, a second later: no third data frame.
  const auto next = peer.Take(3, seconds(3));
  // Three bytes are the length of a control frame. Had a third data frame been sent, its first
  // three bytes would be taken here and the comparison below would fail.
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, CBlockFrames::Control(CBlockFrames::END));
  peer.SendControl(CBlockFrames::ACCEPT);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
}

TEST_F(BlockSendTest, RequestedFrameIsSentAgainByteForByte) {
  const CBytes content = RandomBytes(600, 3);
  CVirtualRun run = StartSend(MakeFile(content), "again");
  CReceiverScript script;
  script.requestAgainFrame = 2;
  const CPeerOutcome outcome = peer.PlayReceiver(script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(outcome.resendsIdentical, 1);
  EXPECT_EQ(outcome.file, content);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
}

TEST_F(BlockSendTest, HeaderRequestedAgainIsSentAgain) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(10, 4)), "h");
  const auto first = peer.RequestFrame(seconds(5));
  ASSERT_TRUE(first.has_value());
  // No accept was sent after the first header, so a second request must bring the same header
  // again rather than the first data frame.
  const auto second = peer.RequestFrame(seconds(5));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
}

TEST_F(BlockSendTest, EndFrameRepeatedOncePerSecondUntilAccepted) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(5, 5)), "slow");
  CReceiverScript script;
  script.endFramesBeforeAccept = 2;
  const CPeerOutcome outcome = peer.PlayReceiver(script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  // Two end frames go unanswered and the third is accepted, which gives three times and two gaps.
  // The gaps can be compared for exactly 1000 because the clock is virtual.
  ASSERT_EQ(peer.endFrameTimes.size(), 3u);
  for (std::size_t i = 1; i < peer.endFrameTimes.size(); ++i) {
    EXPECT_EQ(peer.endFrameTimes[i] - peer.endFrameTimes[i - 1], 1000) << "end frame " << i;
  }
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
}

struct CPeerEndCase {
  const char* label;
  CReceiverScript script;
};

class BlockSendPeerEndTest : public BlockSendTest,
                             public ::testing::WithParamInterface<CPeerEndCase> {};

// 1000 bytes make eight data frames, so even the case that ends after three frames stops well
// inside the file.
TEST_P(BlockSendPeerEndTest, EndFrameOutOfTurnGives41AndNoAnswer) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(1000, 6)), "ended");
  const CPeerOutcome outcome = peer.PlayReceiver(GetParam().script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_PEER_ENDED);
  // The engine answers the end frame with nothing: at most the data frame already under way.
  for (std::size_t i = 0; i + 2 < outcome.tail.size(); ++i) {
    // The tail may hold a data frame, so the control sequence is searched for at each offset. The
    // loop adds 2 to the index instead of subtracting it from the unsigned size, which would wrap
    // for a tail shorter than two bytes.
    EXPECT_FALSE(outcome.tail[i] == 0x02 && outcome.tail[i + 1] == 0x12 &&
                 outcome.tail[i + 2] == 0x03);
  }
  EXPECT_LE(outcome.tail.size(), CBlockFrames::FRAME_SIZE);
}

CReceiverScript EndDuringHeader() {
  CReceiverScript script;
  script.endDuringHeader = true;
  return script;
}
CReceiverScript EndAfterFrames(int frames) {
  CReceiverScript script;
  script.endAfterFrames = frames;
  return script;
}

INSTANTIATE_TEST_SUITE_P(Phases, BlockSendPeerEndTest,
                         ::testing::Values(CPeerEndCase{"header", EndDuringHeader()},
                                           CPeerEndCase{"first data", EndAfterFrames(0)},
                                           CPeerEndCase{"later data", EndAfterFrames(3)}),
                         [](const auto& info) {
                           std::string name = info.param.label;
                           // GoogleTest allows no spaces in parameter names, so "first data"
                           // becomes "first_data".
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

// The receiver has accepted all the data, yet an end frame in place of the last accept still
// counts as the peer ending the transfer, not as success.
TEST_F(BlockSendTest, EndFrameAnsweredWithEndFrameGives41) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(3, 8)), "x");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  ASSERT_TRUE(peer.TakeBlockFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::END, seconds(3)));
  peer.SendControl(CBlockFrames::END);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_PEER_ENDED);
}

// The sender stays silent until a request arrives, and stray bytes do not count as one. With
// nothing sent yet, an abort sends no end frame either; once the header is out, it does, as the
// next test shows.
TEST_F(BlockSendTest, AbortWhileWaitingForTheReceiverSendsNothing) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(50, 9)), "wait");
  EXPECT_TRUE(peer.Collect(milliseconds(150)).empty());
  peer.Send({0x41, 0x42, 0x43});  // not a request: dropped
  EXPECT_TRUE(peer.Collect(milliseconds(100)).empty());
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(BlockSendTest, AbortDuringTheHeaderExchangeSendsTheEndFrame) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(50, 10)), "h");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockSendTest, AbortDuringTheDataExchangeDiscardsInputAndSendsTheEndFrame) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(500, 11)), "d");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  ASSERT_TRUE(peer.TakeBlockFrame(seconds(5)).has_value());
  // Must be set before the delivery, or the engine could take the two bytes at once and the
  // pending count of 0 below would no longer show that the abort discarded them.
  engine.holdArrivals = true;
  host.Deliver(CBytes{0x55, 0x55});  // pending, not yet handed to the engine
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(host.PendingCount(), 0u);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockSendTest, AbortInTheEndPhaseSendsTheEndFrame) {
  CVirtualRun run = StartSend(MakeFile(RandomBytes(20, 12)), "e");
  ASSERT_TRUE(peer.RequestFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  ASSERT_TRUE(peer.TakeBlockFrame(seconds(5)).has_value());
  peer.SendControl(CBlockFrames::ACCEPT);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::END, seconds(3)));
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  const CBytes tail = peer.Collect(milliseconds(50));
  // The engine may have repeated its end frame before the stop took effect, so the tail can be
  // longer than one control frame and only its last three bytes are compared.
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(CBytes(tail.end() - 3, tail.end()), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockSendTest, NameOf15CharactersIsRefusedBeforeTheFileIsOpened) {
  // The file does not exist: 48, not 44, shows that the name is checked first.
  EXPECT_EQ(engine.Send(dir.File("missing"), "abcdefghijklmno"), RESULT_NAME_REFUSED);
  EXPECT_TRUE(host.Sent().empty());
  // With 14 characters the name passes, and the same missing file now gives the open error, which
  // fixes the limit between 14 and 15.
  EXPECT_EQ(engine.Send(dir.File("missing"), "abcdefghijklmn"), RESULT_FILE_OPEN_FAILED);
}

TEST_F(BlockSendTest, NameOf14CharactersFillsTheNameField) {
  CVirtualRun run = StartSend(MakeFile({'a'}), "ABCDEFGHIJKLMN");
  const auto header = peer.RequestFrame(seconds(5));
  ASSERT_TRUE(header.has_value());
  // The name is sent in lower case and fills offsets 17 to 30 with no space left over; offset 31
  // is already padding.
  EXPECT_EQ(std::string(header->begin() + 17, header->begin() + 31), "abcdefghijklmn");
  EXPECT_EQ(header->at(31), ' ');
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
}

TEST_F(BlockSendTest, FileLargerThanTheSizeFieldIsRefusedBeforeAnyTraffic) {
  // 1000000 is the first size with seven digits. It would fill the 7 wide field completely, but
  // the engine's limit is six digits, as the 999999 case below shows.
  const std::string path = MakeFile(CBytes(1000000, 'z'));
  EXPECT_EQ(engine.Send(path, "big"), RESULT_BLOCK_FILE_TOO_LARGE);
  EXPECT_EQ(RESULT_BLOCK_FILE_TOO_LARGE, 100);
  EXPECT_TRUE(host.Sent().empty());
  // The file was closed again: refused once more, not "cannot be opened".
  EXPECT_EQ(engine.Send(path, "big"), RESULT_BLOCK_FILE_TOO_LARGE);
}

TEST_F(BlockSendTest, LargestDescribableFileIsAnnouncedWithSixDigits) {
  CVirtualRun run = StartSend(MakeFile(CBytes(999999, 'z')), "big");
  const auto header = peer.RequestFrame(seconds(5));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(std::string(header->begin() + 10, header->begin() + 17), "999999 ");
  // The header alone answers the question, so the run is stopped here instead of playing through
  // the thousands of data frames.
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
}

TEST_F(BlockSendTest, MissingFileGives44) {
  EXPECT_EQ(engine.Send(dir.File("missing"), "x"), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(host.Sent().empty());
}

}  // namespace
}  // namespace pelmora::testing
