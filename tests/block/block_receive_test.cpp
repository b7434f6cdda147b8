// The block engine's receive procedure against the scripted peer on the fake host.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/block/block_test_support.h"

namespace pelmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class BlockReceiveTest : public ::testing::Test {
 protected:
  BlockReceiveTest() : link(host, engine), peer(link) { engine.SetOwner(&host); }

  CEngineRun StartReceive(const std::string& name) {
    return CEngineRun(engine, [this, name] { return engine.Receive(target, name, receivedName); });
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
  CFakeTransferHost host;
  CBlockTransfer engine;
  CFakeHostLink link;
  CBlockPeer peer;
};

class BlockReceiveSizeTest : public BlockReceiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlockReceiveSizeTest, ScriptedSenderFileArrivesExactly) {
  const CBytes content = RandomBytes(static_cast<std::size_t>(GetParam()), 21);
  CEngineRun run = StartReceive("");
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
  CEngineRun run = StartReceive("");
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
  CEngineRun run = StartReceive(GetParam().expected);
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
  CEngineRun run = StartReceive("wanted.txt");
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
  EXPECT_EQ(receivedName, "unset");
}

TEST_F(BlockReceiveTest, UncreatableFileGives44) {
  target = dir.File("no/such/dir/file");
  EXPECT_EQ(engine.Receive(target, "", receivedName), RESULT_FILE_OPEN_FAILED);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(BlockReceiveTest, ReadinessIsAnnouncedEvery200Milliseconds) {
  CEngineRun run = StartReceive("");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(350));
  EXPECT_LE(elapsed, milliseconds(900));
  engine.Abort();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  const CBytes tail = peer.Collect(milliseconds(50));
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(CBytes(tail.end() - 3, tail.end()), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockReceiveTest, HeaderWithWrongChecksumIsRequestedAgain) {
  CEngineRun run = StartReceive("");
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
  CEngineRun run = StartReceive("");
  CSenderScript script;
  script.wrongChecksumFrame = 3;
  const CPeerOutcome outcome = peer.PlaySender(content, "c", script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(outcome.requestsSent, 1);  // the sender's count of requests received
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

TEST_F(BlockReceiveTest, HeaderAgainInTheDataPhaseWritesNothingAndIsNotAnsweredAgain) {
  CEngineRun run = StartReceive("");
  const CBytes header = CBlockFrames::Header(130, "rep");
  SendAcceptedHeader(header);
  peer.Collect(milliseconds(250));  // requests sent before the header arrived
  peer.Send(header);
  // A second accept would be taken by the sender for its first data frame's.
  EXPECT_TRUE(peer.Collect(milliseconds(300)).empty());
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

TEST_F(BlockReceiveTest, RepeatedHeaderFromScriptedSenderLeavesTheFileExact) {
  const CBytes content = RandomBytes(300, 26);
  CEngineRun run = StartReceive("");
  CSenderScript script;
  script.repeatHeader = true;
  const CPeerOutcome outcome = peer.PlaySender(content, "r", script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(target), content);
}

TEST_F(BlockReceiveTest, DataFrameNumberedOneIsStillDataWhenItIsNotTheHeader) {
  // The block number is outside the checksum: a damaged number must not lose the frame.
  CEngineRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(5, "n"));
  const CBytes content{'a', 'b', 'c', 'd', 'e'};
  peer.Send(CBlockFrames::Block(1, 5, content));
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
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
  CEngineRun run = StartReceive("");
  CSenderScript script;
  script.endAfterFrames = GetParam().afterFrames;
  const CPeerOutcome outcome = peer.PlaySender(RandomBytes(300, 27), "e", script, seconds(30));
  ASSERT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_PEER_ENDED);
  EXPECT_TRUE(outcome.tail.empty());  // nothing in answer
  EXPECT_EQ(ReadFileBytes(target).size(), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Phases, BlockReceiveEarlyEndTest,
                         ::testing::Values(CEarlyEndCase{"before_data", 0, 0},
                                           CEarlyEndCase{"after_one_frame", 1, 128},
                                           CEarlyEndCase{"after_two_frames", 2, 256}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BlockReceiveTest, EndFrameInTheHeaderPhaseGives41) {
  CEngineRun run = StartReceive("");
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

TEST_F(BlockReceiveTest, FrameThatNeverCompletesWaitsUntilAbort) {
  CEngineRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send({0x02, 0x01, 0x20});
  peer.SendControl(CBlockFrames::END);  // behind the partial frame: never looked at
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(run.IsDone());
  engine.Abort();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
}

TEST_F(BlockReceiveTest, NegativeSizeIsAnsweredWithTheEndFrameAndNothingIsWritten) {
  CEngineRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send(CBlockFrames::Header("-5", "neg"));
  const auto answer = peer.TakeBlockFrame(milliseconds(0));  // nothing framed comes back
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::END, seconds(3)));
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_BLOCK_BAD_SIZE);
  EXPECT_EQ(RESULT_BLOCK_BAD_SIZE, 45);
  const CBytes tail = peer.Collect(milliseconds(100));
  EXPECT_TRUE(tail.empty());  // no accept after the end frame
  EXPECT_EQ(receivedName, "unset");
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(BlockReceiveTest, AbortInTheHeaderPhaseSendsTheEndFrame) {
  CEngineRun run = StartReceive("");
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::REQUEST, seconds(3)));
  peer.Send({0x02, 0x01, '1'});
  peer.Collect(milliseconds(300));
  engine.Abort();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
}

TEST_F(BlockReceiveTest, AbortInTheDataPhaseKeepsWhatWasWritten) {
  CEngineRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(300, "a"));
  const CBytes content = RandomBytes(300, 28);
  peer.Send(CBlockFrames::Data(content)[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Collect(milliseconds(50));
  engine.Abort();
  EXPECT_EQ(run.Finish(seconds(3)), RESULT_ABORTED);
  EXPECT_EQ(peer.Collect(milliseconds(50)), CBlockFrames::Control(CBlockFrames::END));
  EXPECT_EQ(ReadFileBytes(target), CBytes(content.begin(), content.begin() + 128));
}

TEST_F(BlockReceiveTest, AbortInTheEndPhaseSendsTheEndFrame) {
  CEngineRun run = StartReceive("");
  SendAcceptedHeader(CBlockFrames::Header(2, "a"));
  peer.Send(CBlockFrames::Data({'o', 'k'})[0]);
  ASSERT_TRUE(peer.WaitForControl(CBlockFrames::ACCEPT, seconds(3)));
  peer.Collect(milliseconds(50));
  engine.Abort();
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
  CEngineRun run = StartReceive("");
  const CPeerOutcome outcome = peer.PlaySender(RandomBytes(5000, 29), "full", {}, seconds(30));
  const int result = run.Finish(seconds(5));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.failure, "no answer to a data frame");  // the receiver went quiet
  EXPECT_EQ(result, RESULT_FILE_WRITE_FAILED);
  EXPECT_LE(ReadFileBytes(target).size(), 1000u);
}
#endif

}  // namespace
}  // namespace pelmora::testing
