// A fixture that runs one CYModemTransfer procedure on a worker thread against the fake host,
// while the test thread plays the peer: it delivers bytes as the control would (Deliver, then
// OnBytesArrived) and reads back what the engine sent. Every wait is bounded; a procedure that
// has not returned when the test ends is aborted and joined.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "transfer/transfer_codes.h"
#include "testing/fake_transfer_host.h"
#include "tests/ymodem/peer_blocks.h"
#include "ymodem/ymodem_transfer.h"

namespace pelmora::testing {

using namespace std::chrono_literals;

class YModemEngineTest : public ::testing::Test {
 protected:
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
    engine.SetOwner(&host);
  }

  // Runs on the test thread: the watchdog of last resort.
  void TearDown() override {
    if (worker.joinable()) {
      engine.abortRequested = true;
      worker.join();
    }
    std::filesystem::remove_all(directory);
  }

  void StartSend(const std::string& path) {
    worker = std::thread([this, path] {
      result = engine.SendBatch(path);
      finished = true;
    });
  }

  void StartReceive(const std::string& target) {
    worker = std::thread([this, target] {
      result = engine.ReceiveBatch(target);
      finished = true;
    });
  }

  // Runs on the test thread: bytes from the peer, handed over as the control does.
  void Feed(const Bytes& bytes) {
    host.Deliver(bytes);
    engine.OnBytesArrived();
  }
  void Feed(std::uint8_t byte) { Feed(Bytes{byte}); }

  // Runs on the test thread: plays a receiver asking for block 0, repeating its request until
  // the engine starts sending (the engine discards whatever came before it started).
  void RequestHeader(const Bytes& request = Bytes{YMODEM_C}) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (host.Sent().size() <= cursor && std::chrono::steady_clock::now() < deadline) {
      Feed(request);
      std::this_thread::sleep_for(30ms);
    }
  }

  // Runs on the test thread: the next count bytes the engine sends (fewer, and a failure, when
  // they do not come within the timeout).
  Bytes Expect(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes all;
    for (;;) {
      all = host.Sent();
      if (all.size() >= cursor + count || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    std::size_t end = std::min(all.size(), cursor + count);
    Bytes taken(all.begin() + static_cast<std::ptrdiff_t>(cursor),
                all.begin() + static_cast<std::ptrdiff_t>(end));
    cursor = end;
    EXPECT_EQ(taken.size(), count) << "the engine sent too little";
    return taken;
  }

  // Runs on the test thread: passes over the handshake Cs that went out before block 0 was seen.
  void SkipCs() {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      Bytes all = host.Sent();
      if (all.size() > cursor && all[cursor] != YMODEM_C) return;
      if (all.size() > cursor) ++cursor;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Runs on the test thread: what the engine sends during the given time.
  Bytes SentWithin(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
    Bytes all = host.Sent();
    Bytes taken(all.begin() + static_cast<std::ptrdiff_t>(cursor), all.end());
    cursor = all.size();
    return taken;
  }

  // Runs on the test thread: the procedure's result; aborts it and fails when it does not end.
  int Finish(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!finished) {
      ADD_FAILURE() << "the procedure did not end; aborting it";
      engine.abortRequested = true;
    }
    worker.join();
    return result;
  }

  // Runs on the test thread: aborts the procedure as BreakTransmission does.
  int Abort() {
    engine.abortRequested = true;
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
  CYModemTransfer engine;
  std::filesystem::path directory;
  std::thread worker;
  std::atomic<bool> finished{false};
  std::atomic<int> result{-1};
  std::size_t cursor = 0;
};

}  // namespace pelmora::testing
