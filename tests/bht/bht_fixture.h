// Test support for the BHT receive: the scripted terminal wired to the receive's arrival
// handlers through the fake host, and a temporary directory.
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
#include "bht/bht_wire.h"
#include "testing/bht_terminal.h"
#include "testing/fake_transfer_host.h"
#include "tests/bht/bht_wire_text.h"

namespace pelmora::testing {

// The terminal's end of a fake line: what it writes is delivered to the engine and handed to
// the engine's arrival handler on the calling (host's) thread; what the engine sends comes back
// through Read. The engine answers within that handler, so a Read that finds nothing will find
// nothing until the terminal writes again: on the host's virtual clock it returns at once,
// having moved the clock by its wait, and the terminal measures its waits by that clock.
class CFakeBhtLine : public CBhtLine {
 public:
  enum class Side { RECEIVE, BUFFER_RECEIVE };

  // VIRTUAL switches the host to its virtual clock.
  enum class Time { REAL, VIRTUAL };

  CFakeBhtLine(CFakeTransferHost& host, CBhtTransfer& engine, Side side, Time time = Time::REAL)
      : host(host), engine(engine), side(side), time(time) {
    if (time == Time::VIRTUAL) host.UseVirtualClock();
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
    if (time == Time::VIRTUAL) {
      if (out.empty()) {
        guard.unlock();
        host.Pause(static_cast<std::uint32_t>(wait.count()));
        return {};
      }
    } else {
      arrived.wait_for(guard, wait, [&] { return !out.empty(); });
    }
    std::string taken;
    taken.swap(out);
    return taken;
  }

  std::chrono::steady_clock::time_point Now() override {
    if (time == Time::REAL) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(host.NowMilliseconds()));
  }

 private:
  CFakeTransferHost& host;
  CBhtTransfer& engine;
  Side side;
  Time time;
  std::mutex lock;
  std::condition_variable arrived;
  std::string out;
};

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

  std::filesystem::path directory;
  CFakeTransferHost host;
  CBhtTransfer engine;
};

}  // namespace pelmora::testing
