// Message windows for the platform tests: one that records what it handles, and a thread that
// owns such a window and runs its message loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "platform/message_window.h"

namespace pelmora::testing {

using platform::MessageLong;
using platform::MessageParam;

// Records every message it handles, in order; an optional reaction runs inside the handler.
class CRecordingWindow : public platform::CMessageWindow {
 public:
  using Reaction = std::function<MessageLong(std::uint32_t, MessageParam, MessageLong)>;

  ~CRecordingWindow() override { Destroy(); }

  // Runs on any thread.
  std::vector<std::uint32_t> Messages() const {
    std::lock_guard lock(mutex);
    return messages;
  }
  // Runs on any thread.
  std::thread::id HandlerThread() const {
    std::lock_guard lock(mutex);
    return handlerThread;
  }
  // Runs on the owning thread, before any message arrives.
  void SetReaction(Reaction r) { reaction = std::move(r); }

 protected:
  // Runs on the owning thread.
  MessageLong OnMessage(std::uint32_t message, MessageParam wParam, MessageLong lParam) override {
    {
      std::lock_guard lock(mutex);
      messages.push_back(message);
      handlerThread = std::this_thread::get_id();
    }
    if (reaction) return reaction(message, wParam, lParam);
    return static_cast<MessageLong>(message) + 1000;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::uint32_t> messages;
  std::thread::id handlerThread;
  Reaction reaction;
};

// A thread that owns a CRecordingWindow and runs its message loop until told to quit.
class CWindowThread {
 public:
  explicit CWindowThread(CRecordingWindow::Reaction reaction = nullptr) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, &ready, reaction] {
      window.SetReaction(reaction);
      window.Create();
      handle = window.Handle();
      queue = platform::CurrentThreadQueueId();
      ready.set_value();
      exitCode = platform::RunMessageLoop();
      window.Destroy();
    });
    started.wait();
  }
  ~CWindowThread() { Stop(); }

  // Runs on any thread.
  void Stop(int code = 0) {
    if (!thread.joinable()) return;
    platform::PostQuitMessageTo(queue, code);
    thread.join();
  }

  platform::WindowHandle Handle() const { return handle; }
  platform::ThreadQueueId Queue() const { return queue; }
  const CRecordingWindow& Window() const { return window; }
  std::thread::id Id() const { return thread.get_id(); }
  int ExitCode() const { return exitCode; }

 private:
  CRecordingWindow window;
  platform::WindowHandle handle = 0;
  platform::ThreadQueueId queue = 0;
  int exitCode = -1;
  std::thread thread;
};

// Runs on the calling thread: pumps its messages until `done` or the time limit.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::PumpMessages();
    platform::Sleep(1);
  }
  return true;
}

}  // namespace pelmora::testing
