// Test support for the block engine: a peer link over the fake host, a run of one engine
// procedure on its own thread with a watchdog, temporary files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block/block_transfer.h"
#include "testing/block_peer.h"
#include "testing/fake_transfer_host.h"

namespace pelmora::testing {

// The peer's end on the test thread: writes arrive at the engine as the control would hand
// them over (Deliver, then OnBytesArrived); reads take what the engine sent.
class CFakeHostLink : public CBlockPeerLink {
 public:
  CFakeHostLink(CFakeTransferHost& host, CBlockTransfer& engine) : host(host), engine(engine) {}
  // Runs on the test thread.
  void Write(const CBytes& bytes) override {
    host.Deliver(bytes);
    engine.OnBytesArrived();
  }
  // Runs on the test thread.
  CBytes Read(std::chrono::milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      CBytes sent = host.TakeSent();
      if (!sent.empty() || std::chrono::steady_clock::now() >= until) return sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  CFakeTransferHost& host;
  CBlockTransfer& engine;
};

// One procedure on its own thread. Finish() waits a bounded time; past it the watchdog aborts
// the engine and the test fails.
class CEngineRun {
 public:
  CEngineRun(CBlockTransfer& engine, std::function<int()> procedure)
      : engine(engine), result(std::async(std::launch::async, std::move(procedure))) {}
  ~CEngineRun() {
    if (result.valid()) Finish(std::chrono::seconds(1));
  }
  // Runs on the test thread.
  int Finish(std::chrono::milliseconds limit) {
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "watchdog: the procedure did not end within " << limit.count() << " ms";
      engine.Abort();
    }
    return result.get();
  }
  bool IsDone() const {
    return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }

 private:
  CBlockTransfer& engine;
  std::future<int> result;
};

class CTempDir {
 public:
  CTempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      const auto candidate = base / ("pelmora-block-" + std::to_string(entropy()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path = candidate.string();
    }
  }
  ~CTempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

inline CBytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  CBytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

inline void WriteFileBytes(const std::string& path, const CBytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline CBytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return CBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline CBytes Ascii(const std::string& text) { return CBytes(text.begin(), text.end()); }

}  // namespace pelmora::testing
