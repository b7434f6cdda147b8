// Test support for the BHT engine: the scripted terminal wired to the engine through the fake
// host, a temporary directory, and runs of the send on a worker thread with a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "bht/bht_transfer.h"
#include "testing/bht_terminal.h"
#include "testing/fake_transfer_host.h"

namespace pelmora::testing {

// The terminal's end of a fake line: what it writes is delivered to the engine and handed to
// the engine's arrival handler on the calling (host's) thread; what the engine sends comes back
// through Read.
class CFakeBhtLine : public CBhtLine {
 public:
  enum class Side { SEND, RECEIVE, BUFFER_RECEIVE };

  CFakeBhtLine(CFakeTransferHost& host, CBhtTransfer& engine, Side side)
      : host(host), engine(engine), side(side) {
    host.SetPeer([this](const std::vector<std::uint8_t>& block) {
      std::lock_guard<std::mutex> guard(lock);
      out.append(block.begin(), block.end());
      arrived.notify_all();
    });
  }
  ~CFakeBhtLine() override { host.SetPeer({}); }

  // Runs on the host's (test) thread.
  void Write(const std::string& bytes) override {
    host.Deliver(bytes);
    Notify();
  }

  // Runs on the host's (test) thread: one arrival notification, as the control would route it.
  void Notify() {
    switch (side) {
      case Side::SEND:
        engine.CollectReplies();
        break;
      case Side::RECEIVE:
        engine.OnBytesArrived();
        break;
      case Side::BUFFER_RECEIVE:
        engine.OnBufferBytesArrived();
        break;
    }
  }

  std::string Read(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait_for(guard, wait, [&] { return !out.empty(); });
    std::string taken;
    taken.swap(out);
    return taken;
  }

 private:
  CFakeTransferHost& host;
  CBhtTransfer& engine;
  Side side;
  std::mutex lock;
  std::condition_variable arrived;
  std::string out;
};

inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

class CBhtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory =
        std::filesystem::temp_directory_path() /
        ("pelmora-bht-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    engine.SetOwner(&host);
  }
  void TearDown() override {
    engine.EndReceive();  // closes a destination a test left open
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  std::string PathOf(const std::string& name) const { return (directory / name).string(); }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = PathOf(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void Declare(std::initializer_list<int> sizes) {
    engine.ClearFieldSizes();
    for (int size : sizes) engine.AddFieldSize(size);
  }

  std::string SentText() const {
    const auto sent = host.Sent();
    return std::string(sent.begin(), sent.end());
  }

  // Runs Send on a worker thread while the terminal plays its side on this (the host's)
  // thread. The watchdog breaks the send and fails the test when it runs too long; afterBreak
  // is called on every pass and may request a break itself (engine.finished = true).
  int RunSend(const std::string& path, const std::string& name, CBhtReceiveScript script,
              CBhtReceivedFile* received = nullptr,
              std::chrono::seconds watchdog = std::chrono::seconds(60),
              const std::function<void()>& eachPass = {}) {
    std::atomic<bool> done{false};
    int result = -1;
    CFakeBhtLine line(host, engine, CFakeBhtLine::Side::SEND);  // before the first ENQ
    std::thread worker([&] {
      result = engine.Send(path, name);
      done = true;
    });
    script.linger = watchdog;  // listen until the send has returned
    script.limit = watchdog;
    CBhtReceivedFile file = ReceiveFile(line, script, [&] {
      if (eachPass) eachPass();
      return done.load();
    });
    if (file.timedOut) {
      ADD_FAILURE() << "watchdog: the send did not end";
      engine.finished = true;
    }
    worker.join();
    if (received) *received = file;
    return result;
  }

  std::filesystem::path directory;
  CFakeTransferHost host;
  CBhtTransfer engine;
};

}  // namespace pelmora::testing
