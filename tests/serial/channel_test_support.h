// Test support for the serial channel on every platform: the owner window, a host thread that
// owns it and pumps, a watchdog that ends a hung test, and waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "platform/message_window.h"
#include "serial/serial_port.h"

namespace pelmora::testing {

using Clock = std::chrono::steady_clock;

// The owner window: takes the received bytes on every notification.
class CCollectingWindow : public platform::CMessageWindow {
 public:
  explicit CCollectingWindow(CSerialPort& port) : port(port) {}
  ~CCollectingWindow() override { Destroy(); }

  // Any thread.
  std::vector<std::uint8_t> Collected() const {
    std::lock_guard<std::mutex> lock(mutex);
    return collected;
  }
  std::size_t CollectedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return collected.size();
  }
  int Notifications() const { return notifications.load(); }
  // WM_LINE_LOST notifications, and how many bytes had been collected when the first came.
  int LineLostNotifications() const { return lineLost.load(); }
  std::size_t CollectedBeforeLineLost() const { return collectedBeforeLost.load(); }
  std::thread::id HandlerThread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return handlerThread;
  }
  // Runs on the test thread before the port opens: notifications only count, nobody takes.
  void SetTaking(bool take) { taking.store(take); }
  // Any thread: while held, a bytes-arrived handler waits (at most HOLD_LIMIT) before it
  // takes anything; Entered() counts the handlers that have begun.
  void Hold(bool on) { held.store(on); }
  int Entered() const { return entered.load(); }

 protected:
  // Runs on the owning thread.
  platform::MessageLong OnMessage(std::uint32_t message, platform::MessageParam wParam,
                                  platform::MessageLong lParam) override {
    if (message == WM_LINE_LOST) {
      if (lineLost.fetch_add(1) == 0) collectedBeforeLost = CollectedCount();
      return 0;
    }
    if (message != WM_BYTES_ARRIVED) return 0;
    EXPECT_EQ(wParam, 1u);
    EXPECT_EQ(lParam, 0);
    entered.fetch_add(1);
    const auto holdEnd = std::chrono::steady_clock::now() + HOLD_LIMIT;
    while (held.load() && std::chrono::steady_clock::now() < holdEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint8_t> bytes;
    if (taking.load()) bytes = port.TakeReceived();
    std::lock_guard<std::mutex> lock(mutex);
    handlerThread = std::this_thread::get_id();
    collected.insert(collected.end(), bytes.begin(), bytes.end());
    notifications.fetch_add(1);
    return 0;
  }

 private:
  CSerialPort& port;
  mutable std::mutex mutex;
  std::vector<std::uint8_t> collected;
  std::thread::id handlerThread;
  std::atomic<int> notifications{0};
  std::atomic<int> lineLost{0};
  std::atomic<std::size_t> collectedBeforeLost{0};
  std::atomic<bool> taking{true};
  static constexpr std::chrono::seconds HOLD_LIMIT{10};
  std::atomic<bool> held{false};
  std::atomic<int> entered{0};
};

// A thread that owns a CCollectingWindow and runs its message loop until Stop().
class CHostThread {
 public:
  explicit CHostThread(CSerialPort& port) : window(port) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, &ready] {
      window.Create();
      queue = platform::CurrentThreadQueueId();
      ready.set_value();
      platform::RunMessageLoop();
      window.Destroy();
    });
    started.wait();
  }
  ~CHostThread() { Stop(); }

  // Runs on the test thread.
  void Stop() {
    if (!thread.joinable()) return;
    platform::PostQuitMessageTo(queue, 0);
    thread.join();
  }
  CCollectingWindow& Window() { return window; }
  platform::WindowHandle Handle() const { return window.Handle(); }
  std::thread::id Id() const { return thread.get_id(); }

 private:
  CCollectingWindow window;
  platform::ThreadQueueId queue = 0;
  std::thread thread;
};

// Ends the process when a test hangs: a deadlock must fail, not stall the suite.
class CWatchdog {
 public:
  explicit CWatchdog(std::chrono::seconds limit, const char* what) {
    thread = std::thread([this, limit, what] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, limit, [this] { return finished; })) {
        std::fprintf(stderr, "watchdog: %s did not finish in time\n", what);
        std::abort();
      }
    });
  }
  ~CWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_all();
    thread.join();
  }

 private:
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread thread;
};

// Runs on the test thread: waits until condition() holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::vector<std::uint8_t> Pattern(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

}  // namespace pelmora::testing
