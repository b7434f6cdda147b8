// A fixture that runs one CYModemEngine transfer on a worker thread against the fake host in
// virtual time, while the test thread plays the peer.
//
// The two take turns: while the test thread runs its script (Feed, checks) the engine is held
// at its next pump or send; Expect, SentWithin, RunFor and Finish let the engine run until
// what they wait for has happened (checked on the engine's thread at every pump and every
// send) or their virtual time is up, and hold it there again. So the engine's clock moves only
// by its own pauses and wait passes, a test of seconds of protocol time runs in milliseconds,
// and every timing check is exact. A run that does not come back within WALL_LIMIT of real
// time is cancelled, released and fails the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "testing/fake_transfer_host.h"
#include "tests/ymodem/peer_blocks.h"
#include "transfer/transfer_codes.h"
#include "ymodem/ymodem_engine.h"

namespace pelmora::testing {

using namespace std::chrono_literals;

class YModemEngineTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds WALL_LIMIT{30};

  // Runs on the test thread.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    directory = std::filesystem::temp_directory_path() /
                (std::string("ymodem-") + info->test_suite_name() + "-" + info->name() + "-" +
                 std::to_string(std::random_device()()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory / "in");
    std::filesystem::create_directories(directory / "out");
    host.activeTransfer = TRANSFER_YMODEM;
    host.UseVirtualClock();
    host.SetPumpHook([this] { Checkpoint(); });
    testThread = std::this_thread::get_id();
    host.SetPeer([this](const Bytes& bytes) {
      if (onSend) onSend(bytes);
      // A send from the engine's arrival handler comes on the thread that feeds it, which has
      // the turn already.
      if (std::this_thread::get_id() != testThread) Checkpoint();
    });
  }

  // Runs on the test thread: the watchdog of last resort.
  void TearDown() override {
    if (worker.joinable()) {
      Release();
      worker.join();
    }
    std::filesystem::remove_all(directory);
  }

  // Runs on the test thread: a new run of the engine, with a fresh token; returns once the
  // engine is held at its first pump or send.
  void StartSend(const std::string& path) {
    Start([this, path] {
      CTransferRequest request = Request(path);
      return engine.Send(host, request);
    });
  }
  void StartReceive(const std::string& target) {
    Start([this, target] {
      CTransferRequest request = Request(target);
      return engine.Receive(host, request, report);
    });
  }

  // The batch of a send with an empty path, as the control passes it.
  void AddFile(const std::string& path) { batch.push_back(path); }
  void ClearFiles() { batch.clear(); }
  // What the last receive reported (read once it has ended).
  int ReceivedCount() const { return static_cast<int>(report.receivedFiles.size()); }
  std::string Received(int index) const {
    return report.receivedFiles.at(static_cast<std::size_t>(index));
  }

  // Runs on the test thread: bytes from the peer, handed over as the control does.
  void Feed(const Bytes& bytes) {
    host.Deliver(bytes);
    engine.OnBytesArrived();
    lastOnLine = Now();
  }
  void Feed(std::uint8_t byte) { Feed(Bytes{byte}); }

  // Runs on the test thread: the engine's clock, ms.
  std::int64_t Now() const { return host.NowMilliseconds(); }

  // Runs on the test thread: lets the engine run until done() holds (evaluated on the engine's
  // thread at each pump and send), the run has ended, or `time` of virtual time has passed.
  // An empty delivery scheduled at the deadline ends the engine's wait pass there, so that the
  // script goes on at that moment even when the engine waits longer.
  void RunUntil(std::function<bool()> done, std::chrono::milliseconds time) {
    const std::int64_t deadline = Now() + time.count();
    host.DeliverAt(deadline, Bytes{});
    std::unique_lock<std::mutex> guard(stepLock);
    until = [this, done, deadline] { return finished.load() || Now() >= deadline || done(); };
    if (released || until()) return;
    engineRuns = true;
    stepSignal.notify_all();
    if (!stepSignal.wait_for(guard, WALL_LIMIT, [this] { return !engineRuns; })) {
      ADD_FAILURE() << "the engine did not come back in real time; cancelling it";
      guard.unlock();
      Release();
    }
  }
  // Runs on the test thread: lets the engine run for `time` of virtual time.
  void RunFor(std::chrono::milliseconds time) {
    RunUntil([] { return false; }, time);
  }

  // Runs on the test thread: plays a receiver asking for block 0, repeating its request until
  // the engine starts sending.
  void RequestHeader(const Bytes& request = Bytes{YMODEM_C}) {
    for (int i = 0; i < 100 && host.Sent().size() <= cursor && !finished; ++i) {
      Feed(request);
      RunUntil([this] { return host.Sent().size() > cursor; }, 30ms);
    }
  }

  // Runs on the test thread: the next count bytes the engine sends within the virtual timeout
  // (fewer, and a failure, when they do not come).
  Bytes Expect(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    RunUntil([this, count] { return host.Sent().size() >= cursor + count; }, timeout);
    const Bytes all = host.Sent();
    const std::size_t end = std::min(all.size(), cursor + count);
    Bytes taken(all.begin() + static_cast<std::ptrdiff_t>(cursor),
                all.begin() + static_cast<std::ptrdiff_t>(end));
    cursor = end;
    if (!taken.empty()) lastOnLine = Now();
    EXPECT_EQ(taken.size(), count) << "the engine sent too little";
    return taken;
  }

  // Runs on the test thread: passes over the handshake Cs that went out before block 0 was seen.
  void SkipCs() {
    RunUntil(
        [this] {
          const Bytes all = host.Sent();
          while (cursor < all.size() && all[cursor] == YMODEM_C) ++cursor;
          return cursor < all.size();
        },
        2s);
  }
  // Runs on the test thread: what the engine sends during the given virtual time.
  Bytes SentWithin(std::chrono::milliseconds time) {
    RunFor(time);
    const Bytes all = host.Sent();
    Bytes taken(all.begin() + static_cast<std::ptrdiff_t>(cursor), all.end());
    cursor = all.size();
    return taken;
  }

  // Runs on the test thread: the run's result; cancels it and fails when it does not end
  // within the virtual timeout.
  int Finish(std::chrono::milliseconds timeout = 60s) {
    RunUntil([] { return false; }, timeout);
    if (!finished) {
      ADD_FAILURE() << "the run did not end; cancelling it";
      Release();
    }
    worker.join();
    return result;
  }

  // Runs on the test thread: a break, as the control's (the token, then the wake).
  int Abort() {
    token->Cancel();
    host.Wake();
    engine.OnCancel();
    return Finish();
  }

  std::string WriteFile(const std::string& name, const Bytes& content) {
    std::string path = (directory / "out" / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return path;
  }

  Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static Bytes Random(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
  }

  std::string InDirectory() const { return (directory / "in").string(); }

  CFakeTransferHost host;
  CYModemEngine engine;
  CReceiveReport report;
  std::shared_ptr<CCancelToken> token;
  std::filesystem::path directory;
  std::thread worker;
  std::atomic<bool> finished{false};
  std::atomic<int> result{-1};
  std::size_t cursor = 0;
  // The engine's clock at the last byte the test fed or took with Expect.
  std::int64_t lastOnLine = 0;
  // Set before the run starts: called on the engine's thread with every send, at the moment it
  // goes out (a test looks at the engine's files then).
  std::function<void(const Bytes&)> onSend;
  std::thread::id testThread;

 private:
  CTransferRequest Request(const std::string& path) const {
    CTransferRequest request;
    request.code = TRANSFER_YMODEM;
    request.path = path;
    request.batchFiles = batch;
    request.cancel = token;
    return request;
  }

  void Start(std::function<int()> run) {
    if (worker.joinable()) worker.join();
    token = std::make_shared<CCancelToken>();
    finished = false;
    worker = std::thread([this, run] {
      const int value = run();
      std::lock_guard<std::mutex> guard(stepLock);
      result = value;
      finished = true;
      engineRuns = false;
      stepSignal.notify_all();
    });
    std::unique_lock<std::mutex> guard(stepLock);
    if (finished) return;  // ended before its first pump or send
    engineRuns = true;
    until = [] { return true; };
    stepSignal.notify_all();
    if (!stepSignal.wait_for(guard, WALL_LIMIT, [this] { return !engineRuns; })) {
      ADD_FAILURE() << "the engine did not reach its first pump or send";
    }
  }

  // Runs on the engine's thread (pump hook, peer): hands the turn back once the test thread's
  // condition holds, and waits for the turn.
  void Checkpoint() {
    std::unique_lock<std::mutex> guard(stepLock);
    if (engineRuns && until && until()) {
      engineRuns = false;
      stepSignal.notify_all();
    }
    stepSignal.wait(guard, [this] { return engineRuns || released; });
  }

  // Any thread: the engine runs free from now on, with its token set.
  void Release() {
    {
      std::lock_guard<std::mutex> guard(stepLock);
      released = true;
    }
    stepSignal.notify_all();
    if (token) token->Cancel();
    host.Wake();
  }

  std::vector<std::string> batch;
  std::mutex stepLock;
  std::condition_variable stepSignal;
  bool engineRuns = false;      // guarded by stepLock: the engine has the turn
  bool released = false;        // guarded by stepLock
  std::function<bool()> until;  // guarded by stepLock
};

}  // namespace pelmora::testing
