// The BHT engine behind the engine interface, on the fake host: the request feeds the run, a
// token set before the run or during a wait ends it as a break does, arrivals are routed by
// the run and wake the worker only when they can end its wait, and BHTBuffer gets the records
// of a successful receive only.
#include "bht/bht_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bht/bht_wire.h"
#include "testing/bht_terminal.h"
#include "testing/fake_transfer_host.h"
#include "testing/scratch_dir.h"
#include "tests/bht/bht_wire_text.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

// The terminal's end of the fake line: what it writes arrives at the engine through the
// host's arrival handler on the writing (host's) thread; what the engine sends comes back.
class CEngineLine : public CBhtLine {
 public:
  explicit CEngineLine(CFakeTransferHost& host) : host(host) {
    host.SetPeer([this](const std::vector<std::uint8_t>& block) {
      std::lock_guard<std::mutex> guard(lock);
      out.append(block.begin(), block.end());
      arrived.notify_all();
    });
  }
  ~CEngineLine() override { host.SetPeer({}); }
  CEngineLine(const CEngineLine&) = delete;
  CEngineLine& operator=(const CEngineLine&) = delete;

  void Write(const std::string& bytes) override { host.Deliver(bytes); }
  std::string Read(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait_for(guard, wait, [&] { return !out.empty(); });
    std::string taken;
    taken.swap(out);
    return taken;
  }

 private:
  CFakeTransferHost& host;
  std::mutex lock;
  std::condition_variable arrived;
  std::string out;
};

class BhtEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    request.cancel = token;
    host.SetArrivalHandler([this] {
      const bool wake = engine.OnBytesArrived();
      if (wake) ++wakes;
      return wake;
    });
  }

  std::string SentText() const {
    const auto sent = host.Sent();
    return std::string(sent.begin(), sent.end());
  }

  // Runs on the test thread: until the engine has sent `bytes` (at most 5 s).
  bool SentEnds(const std::string& bytes) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string sent = SentText();
      if (sent.size() >= bytes.size() &&
          sent.compare(sent.size() - bytes.size(), bytes.size(), bytes) == 0) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Runs on the test thread: until the worker has armed the receive and waits (at most 5 s).
  bool Armed(std::size_t stepsBefore) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (host.Steps().size() <= stepsBefore) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  CScratchDir scratch{"bht-engine"};
  CFakeTransferHost host;
  CBhtEngine engine;
  std::shared_ptr<CCancelToken> token = std::make_shared<CCancelToken>();
  CTransferRequest request;
  CReceiveReport report;
  std::atomic<int> wakes{0};
  std::int32_t result = -1;
};

// A receive on a worker thread, as the control runs it. Leaving the scope breaks a receive
// that is still waiting (a failed test) and joins the worker.
class CReceiveRun {
 public:
  CReceiveRun(CBhtEngine& engine, CFakeTransferHost& host, CTransferRequest request)
      : engine(engine), request(std::move(request)) {
    worker =
        std::thread([this, &host] { result = this->engine.Receive(host, this->request, report); });
  }
  ~CReceiveRun() {
    if (!worker.joinable()) return;
    std::const_pointer_cast<CCancelToken>(request.cancel)->Cancel();
    engine.OnCancel();
    worker.join();
  }
  CReceiveRun(const CReceiveRun&) = delete;
  CReceiveRun& operator=(const CReceiveRun&) = delete;
  std::int32_t Join() {
    worker.join();
    return result;
  }
  CReceiveReport report;

 private:
  CBhtEngine& engine;
  CTransferRequest request;
  std::thread worker;
  std::int32_t result = -1;
};

CBhtSendFile File(const std::string& name, std::vector<int> sizes,
                  std::vector<std::string> records) {
  CBhtSendFile file;
  file.name = name;
  file.fieldSizes = std::move(sizes);
  file.records = std::move(records);
  return file;
}

// A break that came while the request was starting reaches the run: a receive armed after it
// ends with 50 and sends nothing; a send makes its first pass and ends with its EOT.
TEST_F(BhtEngine, TokenSetBeforeTheRunEndsItAsABreak) {
  struct CCase {
    const char* what;
    std::int32_t code;
    bool buffer;
  };
  for (const CCase& c : {CCase{"file receive", TRANSFER_BHT, false},
                         CCase{"buffer receive", TRANSFER_BHT_BUFFER, true},
                         CCase{"2099 into a file", TRANSFER_BHT_BUFFER, false}}) {
    SCOPED_TRACE(c.what);
    CBhtEngine fresh;
    auto cancelled = std::make_shared<CCancelToken>();
    cancelled->Cancel();
    CTransferRequest early;
    early.code = c.code;
    early.path = c.buffer ? "" : scratch.File("early.dat");
    early.cancel = cancelled;
    host.bhtUseBuffer = c.buffer;
    host.TakeSent();
    EXPECT_EQ(fresh.Receive(host, early, report), RESULT_ABORTED);
    EXPECT_TRUE(host.Sent().empty());
    EXPECT_TRUE(fresh.RunsOnHostThread());
  }
  {
    SCOPED_TRACE("send");
    const std::string path = scratch.File("out.dat");
    std::ofstream(path, std::ios::binary) << std::string(30, 'r');
    auto cancelled = std::make_shared<CCancelToken>();
    cancelled->Cancel();
    CTransferRequest early;
    early.code = TRANSFER_BHT;
    early.path = path;
    early.transmissionName = "early";
    early.fieldSizes = {10, 5};
    early.cancel = cancelled;
    host.bhtUseBuffer = false;
    host.TakeSent();
    CBhtEngine fresh;
    EXPECT_EQ(fresh.Send(host, early), RESULT_ABORTED);
    EXPECT_EQ(SentText(), Wire(bht::ENQ, bht::EOT));
    EXPECT_FALSE(fresh.RunsOnHostThread());
  }
}

// A break while frames are expected: OnCancel on the host's thread sends EOT and takes the
// sender's EOT; with only the token set (the host's thread never heard of it), the worker
// applies the same break itself. Either way 50 and one EOT.
TEST_F(BhtEngine, TokenSetWhileFramesAreExpectedEndsThroughTheClosingExchange) {
  for (const bool onHostThread : {true, false}) {
    SCOPED_TRACE(onHostThread ? "OnCancel on the host's thread" : "the token only");
    CBhtEngine fresh;
    auto cancel = std::make_shared<CCancelToken>();
    CTransferRequest frames;
    frames.code = TRANSFER_BHT;
    frames.path = scratch.File("frames.dat");
    frames.cancel = cancel;
    host.SetArrivalHandler([&] { return fresh.OnBytesArrived(); });
    host.TakeSent();
    const std::size_t steps = host.Steps().size();
    CReceiveRun run(fresh, host, frames);
    ASSERT_TRUE(Armed(steps));
    host.Deliver(Wire(bht::ENQ));
    ASSERT_TRUE(SentEnds(Wire(bht::ACK)));
    EXPECT_FALSE(fresh.OnBytesArrived());  // nothing new: no wake
    host.Deliver(CBhtFrames::Heading("STOCK", 2, {3}));
    ASSERT_TRUE(SentEnds(Wire(bht::ACK, bht::ACK)));
    cancel->Cancel();
    if (onHostThread) {
      // The sender answers the break's EOT with its own, while the break waits for it.
      host.SetPumpHook([&] {
        const std::string sent = SentText();
        if (!sent.empty() && sent.back() == bht::EOT) host.Deliver(Wire(bht::EOT));
      });
      fresh.OnCancel();
    } else {
      ASSERT_TRUE(SentEnds(Wire(bht::EOT)));
      host.Deliver(Wire(bht::EOT));
    }
    const std::int32_t got = run.Join();
    host.SetPumpHook({});
    host.SetArrivalHandler({});
    EXPECT_EQ(got, RESULT_ABORTED);
    EXPECT_EQ(SentText(), Wire(bht::ACK, bht::ACK, bht::EOT, bht::ACK));
  }
}

// BHTBuffer: cleared when a receive begins; after a receive into the buffer it holds the
// records received, also when the receive failed (the host has the error event).
TEST_F(BhtEngine, BufferTextHoldsTheRecordsReceived) {
  struct CCase {
    const char* what;
    int eotInsteadOfFrame;
    std::int32_t expected;
    std::string text;
  };
  for (const CCase& c : {CCase{"complete", -1, RESULT_OK, "r1r1r2r2"},
                         CCase{"EOT instead of the second record", 2, RESULT_PEER_ENDED, "r1r1"}}) {
    SCOPED_TRACE(c.what);
    CBhtEngine fresh;
    host.SetArrivalHandler([&] { return fresh.OnBytesArrived(); });
    host.bhtUseBuffer = true;
    host.bhtBufferText = "left over";
    CTransferRequest buffered;
    buffered.code = TRANSFER_BHT_BUFFER;
    buffered.cancel = std::make_shared<CCancelToken>();
    const std::size_t steps = host.Steps().size();
    CReceiveRun run(fresh, host, buffered);
    ASSERT_TRUE(Armed(steps));
    CBhtSendFile data = File("DATA1", {4}, {"r1r1", "r2r2"});
    data.eotInsteadOfFrame = c.eotInsteadOfFrame;
    CEngineLine line(host);
    const CBhtSendReport sent = SendFiles(line, {{File("COUNT", {5}, {"00002"}), data}});
    const std::int32_t got = run.Join();
    host.SetArrivalHandler({});
    EXPECT_EQ(sent.failure, "");
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(host.GetBhtBufferText(), c.text);
    EXPECT_TRUE(run.report.receivedFiles.empty());
  }
}

// The send takes its declaration and name from the request; the arrivals go to its replies and
// never wake a wait (its passes are the terminal's 100 ms timing).
TEST_F(BhtEngine, SendTakesTheRequestAndRoutesTheReplies) {
  const std::string path = scratch.File("stock.dat");
  const std::string records = "0123456789ABCDEfghijklmnopqrst";
  std::ofstream(path, std::ios::binary) << records;
  request.code = TRANSFER_BHT;
  request.path = path;
  request.transmissionName = "stock";
  request.fieldSizes = {10, 5};
  CEngineLine line(host);
  std::thread sender([&] { result = engine.Send(host, request); });
  CBhtReceiveScript script;
  script.linger = 300ms;
  const CBhtReceivedFile got = ReceiveFile(line, script);
  sender.join();
  EXPECT_EQ(result, RESULT_OK);
  EXPECT_EQ(got.heading, CBhtFrames::Heading("STOCK", 2, {10, 5}));
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0] + got.records[1], records);
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_FALSE(engine.RunsOnHostThread());
}

// The worker waits for the receive's end: a long record arriving in many small chunks, and
// every answer the host's thread gives on the way, wake it never; the EOT that ends the
// receive wakes it once.
TEST_F(BhtEngine, OnlyTheArrivalThatEndsTheReceiveWakesTheWorker) {
  const std::vector<std::int32_t> sizes(25, 99);  // 2475-byte records
  std::string record;
  for (int i = 0; i < 2475; ++i) record.push_back(static_cast<char>((i * 13) & 0xFF));
  request.code = TRANSFER_BHT;
  request.path = scratch.File("long.dat");
  const std::size_t steps = host.Steps().size();
  CReceiveRun run(engine, host, request);
  ASSERT_TRUE(Armed(steps));
  EXPECT_TRUE(engine.RunsOnHostThread());
  host.Deliver(Wire(bht::ENQ));
  host.Deliver(CBhtFrames::Heading("LONG", 1, std::vector<int>(sizes.begin(), sizes.end())));
  const std::string frame = CBhtFrames::Data(record);
  for (std::size_t at = 0; at < frame.size(); at += 50) host.Deliver(frame.substr(at, 50));
  ASSERT_TRUE(SentEnds(Wire(bht::ACK, bht::ACK, bht::ACK)));
  EXPECT_EQ(wakes.load(), 0);
  host.Deliver(Wire(bht::EOT));
  EXPECT_EQ(run.Join(), RESULT_OK);
  EXPECT_EQ(wakes.load(), 1);
  std::ifstream in(scratch.File("long.dat"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), record);
}

// A silent terminal costs the worker a wake a second at most: its wait passes are a second long,
// and what ends the receive ends the pass it comes in instead of being found by the next one:
// the terminal's EOT (41) and a break (50), each 0.3 s after the receive was armed.
TEST_F(BhtEngine, TheWorkersWaitForASilentTerminalEndsOnlyOnWhatEndsTheReceive) {
  for (const bool terminalEot : {true, false}) {
    SCOPED_TRACE(terminalEot ? "the terminal's EOT" : "a break");
    CBhtEngine fresh;
    auto cancel = std::make_shared<CCancelToken>();
    CTransferRequest silent;
    silent.code = TRANSFER_BHT;
    silent.path = scratch.File("silent.dat");
    silent.cancel = cancel;
    host.SetArrivalHandler([&] { return fresh.OnBytesArrived(); });
    const std::size_t steps = host.Steps().size();
    CReceiveRun run(fresh, host, silent);
    ASSERT_TRUE(Armed(steps));
    std::this_thread::sleep_for(300ms);
    if (terminalEot) {
      host.Deliver(Wire(bht::EOT));
    } else {
      cancel->Cancel();
      fresh.OnCancel();  // the host's thread, as a break does
      host.Wake();       // the control's cancel ends the wait pass
    }
    EXPECT_EQ(run.Join(), terminalEot ? RESULT_PEER_ENDED : RESULT_ABORTED);
    host.SetArrivalHandler({});
    std::vector<CFakeTransferHost::CStep> waits;
    const auto all = host.Steps();
    for (std::size_t i = steps; i < all.size(); ++i) {
      if (all[i].kind == CFakeTransferHost::CStepKind::WAIT) waits.push_back(all[i]);
    }
    ASSERT_FALSE(waits.empty());
    EXPECT_LE(waits.size(), 2u);  // the pass the end came in, and one more if it came late
    for (const auto& wait : waits) EXPECT_GE(wait.asked, 1000u);
    EXPECT_LT(waits.back().lasted, 900u) << "the end was found by a pass's timeout, not at once";
    EXPECT_EQ(SentText(), "");  // nothing to answer in either case
  }
}

// A request the engine does not serve is refused before any traffic.
TEST_F(BhtEngine, CodesItDoesNotServeAreRefused) {
  request.code = TRANSFER_BHT_BUFFER;
  EXPECT_EQ(engine.Send(host, request), RESULT_NOT_HANDLED);
  request.code = TRANSFER_YMODEM;
  EXPECT_EQ(engine.Receive(host, request, report), RESULT_NOT_HANDLED);
  EXPECT_TRUE(host.Sent().empty());
}

}  // namespace
}  // namespace pelmora::testing
