// receive_flood_bench [seconds]: the block receive and the BHT receive, each fed random bytes
// at the pace of 115200 bit/s (11520 bytes a second, in 10-ms chunks) for the given time
// (default 20 s). Prints the process CPU time per second of flood (as a share of one core),
// the largest resident set, and what the receive kept. Two floods each: plain random bytes,
// and random bytes that keep beginning frames (every 64th byte an STX 0x01 or an SOH).
// Prints figures; it is not a pass/fail test.
#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bht/bht_transfer.h"
#include "block/block_transfer.h"
#include "testing/fake_transfer_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pelmora;

constexpr int BYTES_PER_SECOND = 11520;
constexpr int CHUNK = BYTES_PER_SECOND / 100;  // every 10 ms

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long MaxResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Random bytes; with `frames`, every 64th byte begins a frame of the protocol. The byte
// `never` does not occur (the BHT flood has no EOT, which would end the receive at once).
std::vector<std::uint8_t> Garbage(std::mt19937& random, bool frames, const std::string& start,
                                  int never) {
  std::vector<std::uint8_t> bytes(CHUNK);
  for (int i = 0; i < CHUNK; ++i) {
    bytes[i] = static_cast<std::uint8_t>(random());
    if (bytes[i] == never) bytes[i] ^= 0x40;
  }
  if (frames) {
    for (int i = 0; i + static_cast<int>(start.size()) <= CHUNK; i += 64) {
      for (std::size_t k = 0; k < start.size(); ++k) bytes[i + k] = start[k];
    }
  }
  return bytes;
}

// Feeds the flood for `seconds`, calling deliver with each chunk; returns CPU share of a core.
template <typename Deliver>
double Flood(int seconds, bool frames, const std::string& start, int never, Deliver deliver) {
  std::mt19937 random(7);
  const double cpuBefore = CpuSeconds();
  const auto begin = Clock::now();
  auto next = begin;
  while (Clock::now() - begin < std::chrono::seconds(seconds)) {
    deliver(Garbage(random, frames, start, never));
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  return (CpuSeconds() - cpuBefore) / wall;
}

void BlockFlood(int seconds, bool frames, const std::string& path) {
  testing::CFakeTransferHost host;
  CBlockTransfer engine;
  engine.SetOwner(&host);
  std::string name;
  auto run = std::async(std::launch::async, [&] { return engine.Receive(path, "", name); });
  std::size_t sent = 0;
  const double share = Flood(seconds, frames, std::string("\x02\x01", 2), -1, [&](const auto& b) {
    host.Deliver(b);
    engine.OnBytesArrived();
    sent += host.TakeSent().size();
  });
  engine.Abort();
  const int result = run.get();
  std::printf("block %-13s %6.2f %% of a core, %8zu bytes answered, result %d\n",
              frames ? "frame starts" : "random", share * 100, sent, result);
}

void BhtFlood(int seconds, bool frames, const std::string& path) {
  testing::CFakeTransferHost host;
  CBhtTransfer engine;
  engine.SetOwner(&host);
  engine.BeginReceive(path);
  host.Deliver(std::string(1, '\x05'));  // past the opening ENQ: frames expected
  engine.OnBytesArrived();
  std::string heading = std::string("\x01STOCK       000990115", 22) + '\x03';
  std::uint8_t bcc = 0;
  for (std::size_t k = 1; k < heading.size(); ++k) bcc ^= static_cast<std::uint8_t>(heading[k]);
  host.Deliver(heading + static_cast<char>(bcc));  // 99 records of 15 bytes
  engine.OnBytesArrived();
  std::size_t sent = 0;
  std::size_t largest = 0;
  const double share = Flood(seconds, frames, std::string("\x01", 1), 0x04, [&](const auto& b) {
    host.Deliver(b);
    engine.OnBytesArrived();
    sent += host.TakeSent().size();
    largest = std::max(largest, engine.HeldBytes());
  });
  const bool ended = engine.FileOutcome().has_value();
  engine.BreakReceive();
  engine.EndReceive();
  std::printf("bht   %-13s %6.2f %% of a core, %8zu bytes answered, text kept <= %zu bytes%s\n",
              frames ? "heading starts" : "random", share * 100, sent, largest,
              ended ? " (the receive had ended)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: receive_flood_bench [seconds]\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pelmora-flood-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(dir);
  std::printf("%d s of flood at 115200 bit/s each\n", seconds);
  BlockFlood(seconds, false, (dir / "block1").string());
  BlockFlood(seconds, true, (dir / "block2").string());
  BhtFlood(seconds, false, (dir / "bht1").string());
  BhtFlood(seconds, true, (dir / "bht2").string());
  std::printf("largest resident set: %ld kB\n", MaxResidentKilobytes());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
