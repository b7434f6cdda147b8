// Received bytes between the channel and the engines: bounded takes keep the rest in order.
#include "control/receive_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pelmora {
namespace {

// A channel that hands out whatever has been "received" so far.
class CFakeChannel {
 public:
  // The feeder thread and both taking threads meet in this object in the threaded test, so each
  // method holds the lock for its whole body.
  void Receive(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock);
    held.insert(held.end(), bytes.begin(), bytes.end());
  }
  // Hands over everything held and ignores how much the caller wanted. Any surplus over a bounded
  // take therefore has to be stored in the queue under test.
  std::vector<std::uint8_t> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::uint8_t> taken(held.begin(), held.end());
    held.clear();
    return taken;
  }

 private:
  std::mutex lock;
  std::deque<std::uint8_t> held;
};

// Values count up modulo 256, so each byte fixes its successor. Sequence(2500, 100) begins with
// 2500 & 0xFF = 196.
std::vector<std::uint8_t> Sequence(int from, int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>((from + i) & 0xFF));
  return bytes;
}

TEST(ReceiveQueue, ABoundedTakeLeavesTheRestAheadOfLaterArrivals) {
  CFakeChannel channel;
  CReceiveQueue queue([&] { return channel.Take(); });
  channel.Receive(Sequence(0, 2500));
  std::uint8_t buffer[2000];
  ASSERT_EQ(queue.Take(buffer, 2000), 2000);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 2000), Sequence(0, 2000));
  channel.Receive(Sequence(2500, 100));
  // 500 bytes are left of the first 2500 and 100 have arrived since, so 600 come back, starting at
  // stream position 2000.
  ASSERT_EQ(queue.Take(buffer, 2000), 600);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 600), Sequence(2000, 600));
  EXPECT_EQ(queue.Take(buffer, 2000), 0);
}

TEST(ReceiveQueue, TakeAllKeepsZeroBytesAndDiscardDropsEverything) {
  CFakeChannel channel;
  CReceiveQueue queue([&] { return channel.Take(); });
  channel.Receive({0x41, 0x00, 0x42});
  // The length is given because a string built from the bare literal would stop at the zero byte.
  EXPECT_EQ(queue.TakeAll(), std::string("A\0B", 3));
  channel.Receive(Sequence(0, 10));
  std::uint8_t buffer[4];
  queue.Take(buffer, 4);
  // Six of the ten bytes have already left the channel and wait in the queue. Discard must drop
  // those too.
  queue.Discard();
  EXPECT_EQ(queue.TakeAll(), "");
  EXPECT_EQ(queue.Take(buffer, 0), 0);
}

TEST(ReceiveQueue, TwoThreadsTakingNeverReorderLoseOrDuplicate) {
  CFakeChannel channel;
  CReceiveQueue queue([&] { return channel.Take(); });
  constexpr int TOTAL = 200000;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (int at = 0; at < TOTAL; at += 997)
      channel.Receive(Sequence(at, std::min(997, TOTAL - at)));
    fed = true;
  });
  // Each thread keeps its own takes; together they must be the whole stream, each take a run
  // of consecutive bytes.
  auto taker = [&](int capacity, std::vector<std::vector<std::uint8_t>>& takes) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
    for (;;) {
      // The flag is read before the take. In the other order, the last chunk could arrive between
      // an empty take and the flag, and the thread would quit with bytes still waiting.
      const bool done = fed.load();
      const std::int32_t n = queue.Take(buffer.data(), capacity);
      if (n > 0) takes.emplace_back(buffer.begin(), buffer.begin() + n);
      if (n == 0 && done) return;
    }
  };
  std::vector<std::vector<std::uint8_t>> takesA, takesB;
  std::thread a(taker, 2000, std::ref(takesA));
  std::thread b(taker, 333, std::ref(takesB));
  feeder.join();
  a.join();
  b.join();
  std::size_t total = 0;
  std::array<int, 256> histogram{};
  for (const auto* takes : {&takesA, &takesB}) {
    for (const auto& take : *takes) {
      total += take.size();
      for (std::size_t i = 0; i < take.size(); ++i) {
        ++histogram[take[i]];
        if (i > 0) {
          // The cast wraps 255 + 1 to 0, as the stream does.
          ASSERT_EQ(take[i], static_cast<std::uint8_t>(take[i - 1] + 1)) << "reordered";
        }
      }
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(TOTAL));
  std::array<int, 256> expected{};
  for (std::uint8_t byte : Sequence(0, TOTAL)) ++expected[byte];
  // A lost byte paired with a duplicated one leaves the total right, but not these counts. 200000
  // = 781 * 256 + 64, so values 0 to 63 occur 782 times and the others 781 times.
  EXPECT_EQ(histogram, expected) << "lost or duplicated bytes";
}

}  // namespace
}  // namespace pelmora
