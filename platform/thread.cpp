#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/message_loop.h"

namespace pelmora::platform {

struct CThread::CState {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable start;
  bool resumed = false;    // guarded by mutex
  bool cancelled = false;  // guarded by mutex
  std::atomic<bool> finished{false};
  std::function<void()> body;

  // Runs on the new thread: waits to be resumed (or discarded), then runs the body.
  void Run() {
    {
      std::unique_lock lock(mutex);
      start.wait(lock, [&] { return resumed || cancelled; });
      if (!resumed) return;
    }
    body();
    body = nullptr;
    finished = true;
  }
};

CThread::CThread() = default;

// Runs on the creating thread. A thread that never ran is discarded without running its body.
CThread::~CThread() {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (!state->resumed) state->cancelled = true;
  }
  state->start.notify_all();
  Join();
  if (state->thread.joinable()) state->thread.join();
}

// Runs on the creating thread.
bool CThread::Create(std::function<void()> body) {
  if (state || !body) return false;
  auto fresh = std::make_unique<CState>();
  fresh->body = std::move(body);
  try {
    CState* raw = fresh.get();
    fresh->thread = std::thread([raw] { raw->Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  state = std::move(fresh);
  return true;
}

// Runs on the creating thread.
void CThread::Resume() {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->resumed = true;
  }
  state->start.notify_all();
}

// Runs on any thread but the thread itself.
void CThread::Join() {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (!state->resumed) return;
  }
  while (
      !WaitHandlingSentMessages([this] { return state->finished.load(); }, std::chrono::hours(1))) {
  }
}

bool CThread::IsCreated() const { return state != nullptr; }

}  // namespace pelmora::platform
