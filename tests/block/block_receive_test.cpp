// The block engine's receive procedure against the scripted peer on the fake host.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include "tests/block/block_engine_fixture.h"
#include "tests/block/block_test_support.h"
#include "tests/block/block_virtual_peer.h"

namespace pelmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class BlockReceiveTest : public ::testing::Test {
 protected:
  BlockReceiveTest() : peer(host) {}

  CVirtualRun StartReceive(const std::string& name) {
    return CVirtualRun(
        host, [this] { engine.Stop(); },
        [this, name] { return engine.Receive(target, name, receivedName); });
  }
  // Plays the sender up to the accepted header.
  void SendAcceptedHeader(const CBytes& header) {
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
    peer.Send(header);
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  }

  CTempDir dir;
  std::string target = dir.File("received.bin");
  std::string receivedName = "unset";
  CLockstepHost host;
  CEngineUnderTest engine{host};
  CVirtualBlockPeer peer;
};

class BlockReceiveSizeTest : public BlockReceiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlockReceiveSizeTest, ScriptedSenderFileArrivesExactly) {
  const CBytes content = RandomBytes(static_cast<std::size_t>(GetParam()), 21);
  CVirtualRun run = StartReceive("");
  const CPeerOutcome outcome = peer.PlaySender(content, "Sized.BIN", {}, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
  EXPECT_EQ(receivedName, "sized.bin");
  EXPECT_TRUE(outcome.tail.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockReceiveSizeTest,
                         ::testing::Values(0, 1, 127, 128, 129, 256, 257, 300));

TEST_F(BlockReceiveTest, WritesOnlyTheAnnouncedBytesOfTheLastFrame) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(300, "t"));
  const CBytes content = RandomBytes(300, 22);
  std::vector<CBytes> frames = CBlockFrames::Data(content);
  // The length field is not what counts: the announced size is.
  frames[2] = CBlockFrames::Block(4, 128, CBytes(content.begin() + 256, content.end()));
  for (const CBytes& frame : frames) {
    peer.Send(frame);
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  }
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
  EXPECT_EQ(host.progressCount, 3);
  EXPECT_DOUBLE_EQ(host.progressTotal, 300 / 128.0);
}

struct CNameCase {
  const char* expected;   // the receiver's transmission name
  const char* announced;  // the name in the header
  const char* received;   // handed back
};

class BlockReceiveNameTest : public BlockReceiveTest,
                             public ::testing::WithParamInterface<CNameCase> {};

TEST_P(BlockReceiveNameTest, AcceptsTheNameAndHandsItBack) {
  CVirtualRun run = StartReceive(GetParam().expected);
  const CPeerOutcome outcome = peer.PlaySender({1, 2, 3}, GetParam().announced, {}, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(receivedName, GetParam().received);
}

INSTANTIATE_TEST_SUITE_P(Names, BlockReceiveNameTest,
                         ::testing::Values(CNameCase{"", "any.name", "any.name"},
                                           CNameCase{"Data.TXT", "data.txt", "data.txt"},
                                           CNameCase{"", "UPPER  ", "upper"},
                                           CNameCase{"", "fourteen_chars", "fourteen_chars"},
                                           CNameCase{"abcdefghijklmn", "ABCDEFGHIJKLMN",
                                                     "abcdefghijklmn"},
                                           CNameCase{"", "", ""}));

TEST_F(BlockReceiveTest, OtherNameIsAcceptedThenEndedWith48AndTheFileStaysEmpty) {
  CVirtualRun run = StartReceive("wanted.txt");
  const CPeerOutcome outcome = peer.PlaySender(RandomBytes(400, 23), "other.txt", {}, seconds(30));
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.failure, "end frame during the data");
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_NAME_REFUSED);
  EXPECT_EQ(receivedName, "other.txt");
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(BlockReceiveTest, NameOf15CharactersIsRefusedBeforeTheFileIsCreated) {
  EXPECT_EQ(engine.Receive(target, "abcdefghijklmno", receivedName), RESULT_NAME_REFUSED);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_TRUE(receivedName.empty());  // no header was accepted
}

TEST_F(BlockReceiveTest, UncreatableFileGives44) {
  target = dir.File("no/such/dir/file");
  EXPECT_EQ(engine.Receive(target, "", receivedName), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(BlockReceiveTest, ReadinessIsAnnouncedEvery200Milliseconds) {
  CVirtualRun run = StartReceive("");
  const std::int64_t start = peer.Now();
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  const std::int64_t elapsed = peer.Now() - start;
  EXPECT_GE(elapsed, 400);
  EXPECT_LE(elapsed, 420);
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  const CBytes tail = peer.Collect(milliseconds(50));
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(CBytes(tail.end() - 3, tail.end()), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockReceiveTest, HeaderWithWrongChecksumIsRequestedAgain) {
  CVirtualRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  const CBytes header = CBlockFrames::Header(1, "h");
  peer.Send(CBlockFrames::WithWrongChecksum(header));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send(header);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Send(CBlockFrames::Data({'q'})[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), CBytes{'q'});
}

TEST_F(BlockReceiveTest, DataFrameWithWrongChecksumIsRequestedAndNotWritten) {
  const CBytes content = RandomBytes(700, 24);
  CVirtualRun run = StartReceive("");
  CSenderScript script;
  script.wrongChecksumFrame = 3;
  const CPeerOutcome outcome = peer.PlaySender(content, "c", script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(outcome.requestsSent, 1);  // the sender's count of requests received
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

// The header taken, no readiness request follows it (a request then would cross the header
// and have it sent twice). A header sent again, for an accept the sender heard as a request,
// is accepted again and nothing is written.
TEST_F(BlockReceiveTest, HeaderAgainInTheDataPhaseIsAcceptedAgainAndWritesNothing) {
  CVirtualRun run = StartReceive("");
  const CBytes header = CBlockFrames::Header(130, "rep");
  SendAcceptedHeader(header);
  EXPECT_TRUE(peer.Collect(milliseconds(450)).empty());
  peer.Send(header);
  EXPECT_EQ(peer.Collect(milliseconds(300)), CBlockFrames::Control(CBlockFrames::ACCEPT));
  const CBytes content = RandomBytes(130, 25);
  for (const CBytes& frame : CBlockFrames::Data(content)) {
    peer.Send(frame);
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  }
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

// Faults of the line and of the sender, each struck once by the scripted sender: the file
// arrives exact and both sides end with success.
struct CSenderFaultCase {
  const char* label;
  CSenderScript script;
};

CSenderScript Fault(int CSenderScript::*member, int value) {
  CSenderScript script;
  script.*member = value;
  return script;
}

class BlockReceiveFaultTest : public BlockReceiveTest,
                              public ::testing::WithParamInterface<CSenderFaultCase> {};

TEST_P(BlockReceiveFaultTest, FileArrivesExactOnBothSides) {
  const CBytes content = RandomBytes(700, 26);  // six data frames, the last one short
  CVirtualRun run = StartReceive("");
  const CPeerOutcome outcome = peer.PlaySender(content, "f", GetParam().script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(5)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
  EXPECT_TRUE(outcome.tail.empty()) << ::testing::PrintToString(outcome.tail);
}

CSenderScript ExtraFrame() {
  CSenderScript script;
  script.extraFrameAfterFile = true;
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockReceiveFaultTest,
    ::testing::Values(
        CSenderFaultCase{"header_accept_heard_as_request",
                         Fault(&CSenderScript::acceptHeardAsRequest, CSenderScript::HEADER)},
        CSenderFaultCase{"accept_heard_as_request", Fault(&CSenderScript::acceptHeardAsRequest, 1)},
        CSenderFaultCase{"last_accept_heard_as_request",
                         Fault(&CSenderScript::acceptHeardAsRequest, 5)},
        CSenderFaultCase{"accept_lost", Fault(&CSenderScript::acceptLostFrame, 2)},
        CSenderFaultCase{"last_accept_lost", Fault(&CSenderScript::acceptLostFrame, 5)},
        CSenderFaultCase{"damaged_number", Fault(&CSenderScript::damagedNumberFrame, 1)},
        CSenderFaultCase{"stray_byte_between_frames",
                         Fault(&CSenderScript::strayByteBeforeFrame, 2)},
        CSenderFaultCase{"truncated_frame", Fault(&CSenderScript::truncatedFrame, 3)},
        CSenderFaultCase{"lost_frame", Fault(&CSenderScript::lostFrame, 1)},
        CSenderFaultCase{"extra_frame_after_the_file", ExtraFrame()}),
    [](const auto& info) { return std::string(info.param.label); });

// Frames numbered out of sequence are asked for again and never written; the awaited frame
// then goes in. Before the fix each of them was written.
class BlockReceiveSequenceTest : public BlockReceiveTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(BlockReceiveSequenceTest, OtherNumberIsRequestedAndNotWritten) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(300, "n"));
  const CBytes content = RandomBytes(300, 27);
  const std::vector<CBytes> frames = CBlockFrames::Data(content);
  peer.Send(frames[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  // Frame 3 is awaited; this one carries another number and the payload of frame 4.
  peer.Send(CBlockFrames::Block(GetParam(), 44, CBytes(content.begin() + 256, content.end())));
  EXPECT_EQ(peer.Collect(milliseconds(400)), CBlockFrames::Control(CBlockFrames::REQUEST));
  for (std::size_t i = 1; i < frames.size(); ++i) {
    peer.Send(frames[i]);
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  }
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

INSTANTIATE_TEST_SUITE_P(Numbers, BlockReceiveSequenceTest, ::testing::Values(1, 2, 4, 77, 5000));

// A sender that keeps sending the wrong frame is asked a bounded number of times; then the
// receiver ends the transfer with the end frame.
TEST_F(BlockReceiveTest, FramesOutOfSequenceWithoutEndAreEndedByTheReceiver) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(300, "n"));
  const CBytes wrong = CBlockFrames::Block(3, 128, RandomBytes(128, 28));
  int requests = 0;
  for (int i = 0; i <= BLOCK_SEQUENCE_REQUESTS; ++i) {
    peer.Send(wrong);
    const auto answer = peer.Take(3, seconds(3));
    ASSERT_TRUE(answer.has_value());
    if (*answer == CBlockFrames::Control(CBlockFrames::REQUEST)) ++requests;
    if (*answer == CBlockFrames::Control(CBlockFrames::END)) break;
  }
  EXPECT_EQ(requests, BLOCK_SEQUENCE_REQUESTS);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_BLOCK_OUT_OF_SEQUENCE);
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

// A frame already on its way when the quiet line brought a request arrives, and then again in
// answer to that request: it is accepted once, since a second accept would be taken by the
// sender for its next frame's and the pair would run one frame apart.
TEST_F(BlockReceiveTest, FrameCrossingAQuietLineRequestIsAcceptedOnce) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(300, "x"));
  const CBytes content = RandomBytes(300, 29);
  const std::vector<CBytes> frames = CBlockFrames::Data(content);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, milliseconds(2500)));  // quiet line
  peer.Send(frames[0]);                                                         // was on its way
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Send(frames[0]);  // for the request
  EXPECT_TRUE(peer.Collect(milliseconds(400)).empty());
  for (std::size_t i = 1; i < frames.size(); ++i) {
    peer.Send(frames[i]);
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  }
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

// A truncated frame and the good one behind it arrive together: the good one is found.
TEST_F(BlockReceiveTest, TruncatedFrameFollowedByAGoodOneIsPassedOver) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(128, "t"));
  const CBytes content = RandomBytes(128, 30);
  const CBytes frame = CBlockFrames::Data(content)[0];
  CBytes line(frame.begin(), frame.end() - 1);
  line.insert(line.end(), frame.begin(), frame.end());
  peer.Send(line);
  EXPECT_EQ(peer.Collect(milliseconds(400)), CBlockFrames::Control(CBlockFrames::ACCEPT));
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

struct CEarlyEndCase {
  const char* label;
  int afterFrames;
  std::size_t written;
};

class BlockReceiveEarlyEndTest : public BlockReceiveTest,
                                 public ::testing::WithParamInterface<CEarlyEndCase> {};

TEST_P(BlockReceiveEarlyEndTest, EndFrameBeforeTheFileIsCompleteGives41) {
  CVirtualRun run = StartReceive("");
  CSenderScript script;
  script.endAfterFrames = GetParam().afterFrames;
  const CPeerOutcome outcome = peer.PlaySender(RandomBytes(300, 27), "e", script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_PEER_ENDED);
  // The end frame in answer: a sender that took a request for an accept may be in its end
  // phase and must not wait on.
  EXPECT_EQ(outcome.tail, CBlockFrames::Control(CBlockFrames::END));
  EXPECT_EQ(ReadFileBytes(target).size(), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Phases, BlockReceiveEarlyEndTest,
                         ::testing::Values(CEarlyEndCase{"before_data", 0, 0},
                                           CEarlyEndCase{"after_one_frame", 1, 128},
                                           CEarlyEndCase{"after_two_frames", 2, 256}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BlockReceiveTest, EndFrameInTheHeaderPhaseGives41) {
  CVirtualRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send(CBlockFrames::WithWrongChecksum(CBlockFrames::Header(9, "h")));
  // One more readiness request may come first; the request for the header follows it.
  const CBytes answer = peer.Collect(milliseconds(600));
  ASSERT_GE(answer.size(), 3u);
  EXPECT_LE(answer.size(), 6u);
  EXPECT_EQ(CBytes(answer.end() - 3, answer.end()), CBlockFrames::Control(CBlockFrames::REQUEST));
  peer.SendControl(CBlockFrames::END);
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_PEER_ENDED);
  const CBytes after = peer.Collect(milliseconds(100));
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
}

// A frame begun but never completed is dropped once the line has been quiet for a second;
// what stands behind it (here the end frame) is then read.
TEST_F(BlockReceiveTest, FrameThatNeverCompletesIsDroppedAfterAQuietSecond) {
  CVirtualRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  const std::int64_t start = peer.Now();
  peer.Send({0x02, 0x01, 0x20});
  peer.SendControl(CBlockFrames::END);
  EXPECT_EQ(run.Finish(seconds(4)), RESULT_PEER_ENDED);
  // The run ends with the settle after the transfer.
  const std::int64_t elapsed = peer.Now() - start - BLOCK_SETTLE_MILLISECONDS;
  EXPECT_GE(elapsed, 1000);
  EXPECT_LE(elapsed, 1100);
}

// A header without its ETX, then silence: dropped after the quiet second and asked for again.
TEST_F(BlockReceiveTest, HeaderWithoutEtxIsRequestedAgainAfterAQuietSecond) {
  CVirtualRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  const CBytes header = CBlockFrames::Header(3, "e");
  CBytes broken = header;
  broken.back() = 0x20;
  peer.Send(broken);
  const auto answer = peer.Take(3, milliseconds(2500));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, CBlockFrames::Control(CBlockFrames::REQUEST));
  peer.Send(header);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Send(CBlockFrames::Data({'a', 'b', 'c'})[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.SendControl(CBlockFrames::END);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), (CBytes{'a', 'b', 'c'}));
}

// A size field that cannot be read as a size, below 0 or without digits (it would read as 0),
// is answered with the end frame; nothing is written.
class BlockReceiveBadSizeTest : public BlockReceiveTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(BlockReceiveBadSizeTest, IsAnsweredWithTheEndFrameAndNothingIsWritten) {
  CVirtualRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send(CBlockFrames::Header(GetParam(), "neg"));
  const auto answer = peer.TakeBlockFrame(milliseconds(0));  // nothing framed comes back
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::END, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_BLOCK_BAD_SIZE);
  EXPECT_EQ(RESULT_BLOCK_BAD_SIZE, 45);
  const CBytes tail = peer.Collect(milliseconds(100));
  EXPECT_TRUE(tail.empty());          // no accept after the end frame
  EXPECT_TRUE(receivedName.empty());  // no header was accepted
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockReceiveBadSizeTest,
                         ::testing::Values("-5", "", "abc", "+", "-", " x12"));

TEST_F(BlockReceiveTest, AbortInTheHeaderPhaseSendsTheEndFrame) {
  CVirtualRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send({0x02, 0x01, '1'});
  peer.Collect(milliseconds(300));
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockReceiveTest, AbortInTheDataPhaseKeepsWhatWasWritten) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(300, "a"));
  const CBytes content = RandomBytes(300, 28);
  peer.Send(CBlockFrames::Data(content)[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Collect(milliseconds(50));
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
  EXPECT_EQ(ReadFileBytes(target), CBytes(content.begin(), content.begin() + 128));
}

TEST_F(BlockReceiveTest, AbortInTheEndPhaseSendsTheEndFrame) {
  CVirtualRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(2, "a"));
  peer.Send(CBlockFrames::Data({'o', 'k'})[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Collect(milliseconds(50));
  engine.Stop();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
  EXPECT_EQ(ReadFileBytes(target), (CBytes{'o', 'k'}));
}

#ifndef _WIN32
TEST_F(BlockReceiveTest, FileThatCannotBeWrittenIsNeverReportedComplete) {
  // A file size limit for this process makes the write past 1000 bytes fail.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  CVirtualRun run = StartReceive("");
  const CPeerOutcome outcome = peer.PlaySender(RandomBytes(5000, 29), "full", {}, seconds(30));
  const int result = run.Finish(seconds(5));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.failure, "end frame during the data");  // the sender hears it is over
  EXPECT_EQ(result, RESULT_FILE_WRITE_FAILED);
  EXPECT_LE(ReadFileBytes(target).size(), 1000u);
}

// A data frame that passed its checks is accepted before it is written. The frame whose write
// fails has drawn its accept already; the end frame follows it at once, before any further frame
// is looked at: the sender's next frame is never accepted, the sender hears the end frame where
// its answer was due, and the receive ends with 45, never with success. The frames before it
// are on the disk.
TEST_F(BlockReceiveTest, AFailedWriteEndsTheTransferRightAfterItsFramesAccept) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 1000;  // the eighth frame (bytes 896 ... 1023) cannot be written whole
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  CVirtualRun run = StartReceive("");
  const CBytes content = RandomBytes(5000, 31);
  SendAcceptedHeader(CBlockFrames::Header(5000, "full"));
  const std::vector<CBytes> frames = CBlockFrames::Data(content);
  for (std::size_t i = 0; i < 7; ++i) {
    peer.Send(frames[i]);
    ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3))) << "frame " << i;
  }
  peer.Send(frames[7]);
  const CBytes answers = peer.Collect(milliseconds(300));
  peer.Send(frames[8]);  // the sender took the accept and goes on
  const CBytes afterwards = peer.Collect(milliseconds(1500));
  const int result = run.Finish(seconds(5));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  CBytes expected = CBlockFrames::Control(CBlockFrames::ACCEPT);
  const CBytes end = CBlockFrames::Control(CBlockFrames::END);
  expected.insert(expected.end(), end.begin(), end.end());
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(afterwards.empty());  // the next frame is not accepted
  EXPECT_EQ(result, RESULT_FILE_WRITE_FAILED);
  const CBytes written = ReadFileBytes(target);
  ASSERT_GE(written.size(), 896u);
  EXPECT_LE(written.size(), 1000u);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), content.begin()));
}
#endif

}  // namespace
}  // namespace pelmora::testing
