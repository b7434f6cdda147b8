// The block engine behind the engine contract (CBlockEngine): the cancellation token before
// and during the run, the report and the file news, the settle after the run, and the
// prescribed pauses of a small transfer in virtual time, with and without turnaround pauses.
#include "block/block_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/block/block_test_support.h"
#include "tests/block/block_virtual_peer.h"

namespace pelmora::testing {
namespace {

using std::chrono::seconds;

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t MARK = 0x01;
constexpr std::uint8_t ETX = 0x03;
constexpr std::int64_t LINE_DELAY = 1;  // ms from one side's send to the other's arrival

// A peer that answers on the engine's own thread, through deliveries scheduled on the fake
// host's virtual clock: as receiver it accepts every header, data and end frame; as sender it
// answers the first request with the header and each accept with the next frame, then the end
// frame.
class CAnsweringPeer {
 public:
  CAnsweringPeer(CFakeTransferHost& host, std::vector<CBytes> framesToSend = {})
      : host(host), frames(std::move(framesToSend)) {
    host.SetPeer([this](const std::vector<std::uint8_t>& bytes) { OnSent(bytes); });
  }
  int framesTaken = 0;
  std::vector<std::int64_t> endFramesAt;

 private:
  // Runs on the engine's thread.
  void OnSent(const std::vector<std::uint8_t>& bytes) {
    line.insert(line.end(), bytes.begin(), bytes.end());
    for (;;) {
      if (!line.empty() && line[0] != STX) {
        line.erase(line.begin());
      } else if (line.size() >= 3 && line[1] != MARK && line[2] == ETX) {
        OnControl(line[1]);
        line.erase(line.begin(), line.begin() + 3);
      } else if (line.size() >= CBlockFrames::FRAME_SIZE && line[1] == MARK) {
        ++framesTaken;
        Deliver(CBlockFrames::Control(CBlockFrames::ACCEPT));
        line.erase(line.begin(), line.begin() + CBlockFrames::FRAME_SIZE);
      } else {
        return;
      }
    }
  }
  void OnControl(std::uint8_t code) {
    if (code == CBlockFrames::END) {
      endFramesAt.push_back(host.NowMilliseconds());
      if (frames.empty()) Deliver(CBlockFrames::Control(CBlockFrames::ACCEPT));
      return;
    }
    const bool start = code == CBlockFrames::REQUEST && next == 0;
    const bool onward = code == CBlockFrames::ACCEPT && next > 0;
    if (!start && !onward) return;
    if (next < frames.size()) {
      Deliver(frames[next++]);
    } else if (next++ == frames.size()) {
      Deliver(CBlockFrames::Control(CBlockFrames::END));
    }
  }
  void Deliver(const CBytes& bytes) { host.DeliverAt(host.NowMilliseconds() + LINE_DELAY, bytes); }

  CFakeTransferHost& host;
  std::vector<CBytes> frames;  // sending role: header and data frames
  std::size_t next = 0;
  CBytes line;
};

std::vector<CBytes> FramesOf(const CBytes& content, const std::string& name) {
  std::vector<CBytes> frames{CBlockFrames::Header(static_cast<std::int64_t>(content.size()), name)};
  for (CBytes& frame : CBlockFrames::Data(content)) frames.push_back(std::move(frame));
  return frames;
}

// The engine on the test thread, over a fake host on the virtual clock.
class BlockEngineTest : public ::testing::Test {
 protected:
  BlockEngineTest() {
    host.UseVirtualClock();
    host.SetArrivalHandler([this] { return engine.OnBytesArrived(); });
    request.code = TRANSFER_BLOCK;
    request.cancel = token;
    // Watchdog in virtual time: a run that goes on for ever is broken and fails the test.
    host.SetPumpHook([this] {
      if (host.NowMilliseconds() < WATCHDOG_MS || watchdogFired) return;
      watchdogFired = true;
      ADD_FAILURE() << "watchdog: the run went on past " << WATCHDOG_MS << " virtual ms";
      token->Cancel();
      engine.OnCancel();
    });
  }
  static constexpr std::int64_t WATCHDOG_MS = 600000;
  bool watchdogFired = false;
  std::string MakeFile(const CBytes& content) {
    const std::string path = dir.File("source.bin");
    WriteFileBytes(path, content);
    return path;
  }
  // The settle's pauses: the engine's only pauses of 50 ms.
  std::uint32_t SettleMilliseconds() const {
    std::uint32_t total = 0;
    for (std::uint32_t pause : host.Pauses()) total += pause == 50 ? pause : 0;
    return total;
  }

  CTempDir dir;
  CFakeTransferHost host;
  CBlockEngine engine;
  std::shared_ptr<CCancelToken> token = std::make_shared<CCancelToken>();
  CTransferRequest request;
  CReceiveReport report;
};

TEST_F(BlockEngineTest, CancelBeforeTheSendSendsNothingAndSkipsTheSettle) {
  token->Cancel();
  request.path = MakeFile(RandomBytes(300, 1));
  request.transmissionName = "x";
  EXPECT_EQ(engine.Send(host, request), RESULT_ABORTED);
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_EQ(host.Steps().size(), 1u);  // one wait pass, then the token
  EXPECT_TRUE(host.Pauses().empty());
  EXPECT_TRUE(token->IsCancelled());  // never cleared
}

TEST_F(BlockEngineTest, CancelBeforeTheReceiveEndsItAsABreakDoes) {
  token->Cancel();
  request.path = dir.File("target.bin");
  EXPECT_EQ(engine.Receive(host, request, report), RESULT_ABORTED);
  EXPECT_EQ(host.Sent(), CBlockFrames::Control(CBlockFrames::END));
  EXPECT_TRUE(host.Pauses().empty());
  EXPECT_TRUE(report.transmissionName.empty());
}

// A break that comes while the sender waits for the receiver, on another thread and at a
// virtual time the engine does not know in advance: the next pass sees it.
TEST_F(BlockEngineTest, CancelDuringTheWaitForTheReceiver) {
  request.path = MakeFile(RandomBytes(10, 2));
  host.SetArrivalHandler([this] {
    token->Cancel();
    engine.OnCancel();
    return engine.OnBytesArrived();
  });
  host.DeliverAt(5000, {0x41});
  EXPECT_EQ(engine.Send(host, request), RESULT_ABORTED);
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_GE(host.NowMilliseconds(), 5000);
  EXPECT_LE(host.NowMilliseconds(), 5010);
}

TEST_F(BlockEngineTest, ReceiveReportsTheSendersNameAndTheFileStart) {
  const CBytes content = RandomBytes(300, 3);
  CAnsweringPeer peer(host, FramesOf(content, "Data.TXT"));
  request.path = dir.File("target.bin");
  EXPECT_EQ(engine.Receive(host, request, report), RESULT_OK);
  EXPECT_EQ(report.transmissionName, "data.txt");
  EXPECT_EQ(ReadFileBytes(request.path), content);
  const std::vector<CFileStart> starts = host.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].name, "data.txt");
  EXPECT_EQ(starts[0].size, 300);
  EXPECT_EQ(starts[0].index, 1);
  EXPECT_EQ(starts[0].count, 1);
}

struct CSendNameCase {
  const char* transmissionName;
  const char* started;  // the name the host hears of
};

class BlockEngineSendNameTest : public BlockEngineTest,
                                public ::testing::WithParamInterface<CSendNameCase> {};

TEST_P(BlockEngineSendNameTest, SendNotesTheFileStart) {
  CAnsweringPeer peer(host);
  host.DeliverAt(1, CBlockFrames::Control(CBlockFrames::REQUEST));
  request.path = MakeFile(RandomBytes(200, 4));
  request.transmissionName = GetParam().transmissionName;
  EXPECT_EQ(engine.Send(host, request), RESULT_OK);
  EXPECT_EQ(peer.framesTaken, 3);
  const std::vector<CFileStart> starts = host.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].name, GetParam().started);
  EXPECT_EQ(starts[0].size, 200);
  EXPECT_EQ(starts[0].index, 1);
  EXPECT_EQ(starts[0].count, 1);
}

INSTANTIATE_TEST_SUITE_P(Names, BlockEngineSendNameTest,
                         ::testing::Values(CSendNameCase{"Report.TXT", "report.txt"},
                                           CSendNameCase{"", "source.bin"}));

// The settle after the run lasts 1000 ms; a break during it ends it at the next 50 ms step
// and the transfer's result stands.
struct CSettleCase {
  const char* label;
  std::int64_t cancelAfter;  // ms into the settle; < 0: never
  std::uint32_t settle;
};

class BlockEngineSettleTest : public BlockEngineTest,
                              public ::testing::WithParamInterface<CSettleCase> {};

TEST_P(BlockEngineSettleTest, SettleAfterTheSend) {
  CAnsweringPeer peer(host);
  host.DeliverAt(1, CBlockFrames::Control(CBlockFrames::REQUEST));
  request.path = MakeFile(RandomBytes(10, 5));
  // The sender sees the accept of its first end frame after its second, 1000 ms later; the
  // settle begins then. A byte that arrives during it brings the break.
  std::int64_t cancelAt = -1;
  host.SetArrivalHandler([this, &peer, &cancelAt] {
    if (cancelAt < 0 && GetParam().cancelAfter >= 0 && !peer.endFramesAt.empty()) {
      cancelAt = peer.endFramesAt[0] + 1000 + GetParam().cancelAfter;
      host.DeliverAt(cancelAt, {0x55});
    }
    if (cancelAt >= 0 && host.NowMilliseconds() >= cancelAt) {
      token->Cancel();
      engine.OnCancel();
    }
    return engine.OnBytesArrived();
  });
  EXPECT_EQ(engine.Send(host, request), RESULT_OK);
  EXPECT_EQ(SettleMilliseconds(), GetParam().settle);
}

INSTANTIATE_TEST_SUITE_P(Breaks, BlockEngineSettleTest,
                         ::testing::Values(CSettleCase{"none", -1, 1000},
                                           CSettleCase{"after_300_ms", 300, 300},
                                           CSettleCase{"in_the_first_step", 1, 50}),
                         [](const auto& info) { return std::string(info.param.label); });

// Every prescribed pause of one small transfer, in order; without turnaround pauses the
// 1 ms before each data frame and the 10 ms before each data accept are not made.
struct CPauseCase {
  const char* label;
  bool send;
  bool turnaround;
  std::vector<std::uint32_t> pauses;  // before the settle
};

class BlockEnginePauseTest : public BlockEngineTest,
                             public ::testing::WithParamInterface<CPauseCase> {};

TEST_P(BlockEnginePauseTest, PrescribedPausesInOrder) {
  host.turnaroundPauses = GetParam().turnaround;
  const CBytes content = RandomBytes(200, 6);  // two data frames
  if (GetParam().send) {
    CAnsweringPeer peer(host);
    host.DeliverAt(1, CBlockFrames::Control(CBlockFrames::REQUEST));
    request.path = MakeFile(content);
    EXPECT_EQ(engine.Send(host, request), RESULT_OK);
  } else {
    CAnsweringPeer peer(host, FramesOf(content, "p"));
    request.path = dir.File("target.bin");
    EXPECT_EQ(engine.Receive(host, request, report), RESULT_OK);
    EXPECT_EQ(ReadFileBytes(request.path), content);
  }
  std::vector<std::uint32_t> expected = GetParam().pauses;
  expected.insert(expected.end(), 20, 50);  // the settle
  EXPECT_EQ(host.Pauses(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, BlockEnginePauseTest,
    ::testing::Values(
        // Before the header, after its accept, before each data frame, the end frame repeat
        // (the accept of the first is seen after the second).
        CPauseCase{"send", true, true, {10, 100, 1, 1, 1000, 1000}},
        CPauseCase{"send_without_turnaround", true, false, {10, 100, 1000, 1000}},
        // Before the header's accept, before each data accept, before the end frame's accept.
        CPauseCase{"receive", false, true, {100, 10, 10, 100}},
        CPauseCase{"receive_without_turnaround", false, false, {100, 100}}),
    [](const auto& info) { return std::string(info.param.label); });

// What the engine put on the line, as (virtual ms, code): a control frame's code, or MARK for
// a header or data frame.
class CLineLog {
 public:
  explicit CLineLog(CFakeTransferHost& host) : host(host) {
    host.SetPeer([this](const std::vector<std::uint8_t>& bytes) { OnSent(bytes); });
  }
  // Any thread.
  std::vector<std::pair<std::int64_t, std::uint8_t>> Before(std::int64_t end) const {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::pair<std::int64_t, std::uint8_t>> before;
    for (const auto& event : events) {
      if (event.first < end) before.push_back(event);
    }
    return before;
  }

 private:
  // Runs on the engine's thread. A control frame goes out as three one-byte sends.
  void OnSent(const std::vector<std::uint8_t>& bytes) {
    const std::int64_t now = host.NowMilliseconds();
    const std::lock_guard<std::mutex> guard(lock);
    if (bytes.size() > 1 && bytes[0] == STX) {
      events.emplace_back(now, MARK);
    } else if (bytes.size() == 1 && afterStx) {
      events.emplace_back(stxAt, bytes[0]);
    }
    afterStx = bytes.size() == 1 && bytes[0] == STX;
    stxAt = now;
  }

  CFakeTransferHost& host;
  mutable std::mutex lock;  // guards events, afterStx, stxAt
  std::vector<std::pair<std::int64_t, std::uint8_t>> events;
  bool afterStx = false;
  std::int64_t stxAt = 0;
};

struct CSilentPeerCase {
  const char* label;
  bool send;
  std::vector<std::pair<std::int64_t, CBytes>> arrivals;    // then the peer falls silent
  std::vector<std::pair<std::int64_t, std::uint8_t>> line;  // what the engine sends meanwhile
};

class BlockEngineSilentPeerTest : public BlockEngineTest,
                                  public ::testing::WithParamInterface<CSilentPeerCase> {};

// While the peer is silent the engine's waits end only for what it must do on the line (a
// request, a prompt) and at most twice a second besides; what it sends, and when, is the
// protocol's.
TEST_P(BlockEngineSilentPeerTest, WaitsWakeOnlyForThePrompts) {
  constexpr std::int64_t SILENT_MS = 60000;
  CLineLog log(host);
  host.SetPumpHook([this] {
    if (host.NowMilliseconds() < SILENT_MS) return;
    token->Cancel();
    engine.OnCancel();
  });
  for (const auto& [at, bytes] : GetParam().arrivals) host.DeliverAt(at, bytes);
  if (GetParam().send) {
    request.path = MakeFile(RandomBytes(300, 9));
    request.transmissionName = "s";
    EXPECT_EQ(engine.Send(host, request), RESULT_ABORTED);
  } else {
    request.path = dir.File("target.bin");
    EXPECT_EQ(engine.Receive(host, request, report), RESULT_ABORTED);
  }
  const auto sent = log.Before(SILENT_MS);
  EXPECT_EQ(sent, GetParam().line);
  std::size_t waits = 0;
  for (const auto& step : host.Steps()) {
    if (step.kind == CFakeTransferHost::CStepKind::WAIT && step.at < SILENT_MS) ++waits;
  }
  const std::size_t prompts =
      static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const auto& event) {
        return event.second == CBlockFrames::REQUEST;
      }));
  EXPECT_LE(waits, prompts + 2 * SILENT_MS / 1000 + 4) << prompts << " prompts";
}

std::vector<std::pair<std::int64_t, std::uint8_t>> Every(std::int64_t first, std::int64_t step,
                                                         std::int64_t end, std::uint8_t code) {
  std::vector<std::pair<std::int64_t, std::uint8_t>> events;
  for (std::int64_t at = first; at < end; at += step) events.emplace_back(at, code);
  return events;
}

std::vector<std::pair<std::int64_t, std::uint8_t>> Join(
    std::vector<std::pair<std::int64_t, std::uint8_t>> first,
    const std::vector<std::pair<std::int64_t, std::uint8_t>>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, BlockEngineSilentPeerTest,
    ::testing::Values(
        // No receiver: nothing goes out.
        CSilentPeerCase{"send_no_receiver", true, {}, {}},
        // The header is accepted, then the data frame's answer never comes.
        CSilentPeerCase{"send_no_data_answer",
                        true,
                        {{1, CBlockFrames::Control(CBlockFrames::REQUEST)},
                         {30, CBlockFrames::Control(CBlockFrames::ACCEPT)}},
                        {{11, MARK}, {131, MARK}}},
        // No sender: a readiness request every 200 ms.
        CSilentPeerCase{
            "receive_no_sender", false, {}, Every(0, 200, 60000, CBlockFrames::REQUEST)},
        // The header comes and is accepted; then a request every quiet second.
        CSilentPeerCase{"receive_no_data",
                        false,
                        {{1, CBlockFrames::Header(300, "h")}},
                        Join({{0, CBlockFrames::REQUEST}, {111, CBlockFrames::ACCEPT}},
                             Every(1111, 1000, 60000, CBlockFrames::REQUEST))}),
    [](const auto& info) { return std::string(info.param.label); });

// In real time, where bytes that cannot end a wait do not cut it short: the line's quiet second
// counts from when such bytes came, not from when a long wait ended and found them.
TEST(BlockEngineRealTimeTest, QuietPromptCountsFromAnArrivalThatEndedNoWait) {
  CTempDir dir;
  CFakeTransferHost host;
  CBlockEngine engine;
  host.SetArrivalHandler([&engine] { return engine.OnBytesArrived(); });
  CLineLog log(host);
  const auto token = std::make_shared<CCancelToken>();
  CTransferRequest request;
  request.code = TRANSFER_BLOCK;
  request.cancel = token;
  request.path = dir.File("target.bin");
  CReceiveReport report;
  std::thread run([&] { engine.Receive(host, request, report); });
  // The first event of `code` the engine sent from `from` on (-1: none within 5 s).
  const auto awaitSent = [&log](std::uint8_t code, std::int64_t from) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& [at, sent] : log.Before(INT64_MAX)) {
        if (sent == code && at >= from) return at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::int64_t{-1};
  };
  const std::int64_t readyAt = awaitSent(CBlockFrames::REQUEST, 0);
  ASSERT_GE(readyAt, 0);
  host.Deliver(CBlockFrames::Header(300, "q"));
  const std::int64_t acceptedAt = awaitSent(CBlockFrames::ACCEPT, 0);
  ASSERT_GE(acceptedAt, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const CBytes frame = CBlockFrames::Data(RandomBytes(300, 11))[0];
  const std::int64_t partAt = host.NowMilliseconds();
  host.Deliver(CBytes(frame.begin(), frame.begin() + 20));  // a frame begun, never finished
  const std::int64_t promptAt = awaitSent(CBlockFrames::REQUEST, acceptedAt);
  token->Cancel();
  engine.OnCancel();
  host.Wake();
  run.join();
  ASSERT_GE(promptAt, 0);
  EXPECT_GE(promptAt - partAt, 990);
  EXPECT_LE(promptAt - partAt, 1120);
}

// Schedules `bytes` to arrive in pieces of `piece` bytes, one each millisecond from `at`.
// Returns how many pieces.
std::size_t DeliverInPieces(CFakeTransferHost& host, const CBytes& bytes, std::int64_t at,
                            std::size_t piece) {
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < bytes.size(); i += piece, ++pieces) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last =
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(i + piece, bytes.size()));
    host.DeliverAt(at + static_cast<std::int64_t>(pieces), CBytes(first, last));
  }
  return pieces;
}

// A data frame arriving in many small pieces wakes the receiver's wait once: only the piece
// that completes it may end the pass.
TEST_F(BlockEngineTest, FrameInSmallPiecesEndsOneWaitPass) {
  const CBytes content = RandomBytes(128, 7);
  std::vector<bool> answers;
  host.SetArrivalHandler([this, &answers] {
    answers.push_back(engine.OnBytesArrived());
    return answers.back();
  });
  host.DeliverAt(1, CBlockFrames::Header(128, "w"));
  const std::size_t pieces = DeliverInPieces(host, CBlockFrames::Data(content)[0], 200, 10);
  host.DeliverAt(400, CBlockFrames::Control(CBlockFrames::END));
  request.path = dir.File("target.bin");
  EXPECT_EQ(engine.Receive(host, request, report), RESULT_OK);
  EXPECT_EQ(ReadFileBytes(request.path), content);
  // The header whole, the frame's pieces (only the last may end the wait), the end frame.
  std::vector<bool> expected(1 + pieces + 1, false);
  expected.front() = true;
  expected[pieces] = true;
  expected.back() = true;
  EXPECT_EQ(answers, expected);
}

}  // namespace
}  // namespace pelmora::testing
