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

namespace {

// What the new thread and its CThread share. The thread keeps it alive, so that a body that
// destroys its own CThread does not pull it away from under the thread.
struct CShared {
  std::mutex mutex;
  std::condition_variable start;
  bool resumed = false;    // guarded by mutex
  bool cancelled = false;  // guarded by mutex
  std::atomic<bool> finished{false};
  std::function<void()> body;

  // Waits to be resumed (or discarded), then runs the body.
  void Run() {
    {
      std::unique_lock lock(mutex);
      start.wait(lock, [&] { return resumed || cancelled; });
      if (!resumed) return;
    }
    std::function<void()> work = std::move(body);
    work();
    work = nullptr;  // what the body captured goes before the thread counts as finished
    finished = true;
  }
};

}  // namespace

struct CThread::CState {
  std::thread thread;
  std::shared_ptr<CShared> shared;
};

CThread::CThread() = default;

// A thread that never ran is discarded without running its body.
// Destroyed by its own body, the thread is left to end by itself.
CThread::~CThread() {
  if (!state) return;
  {
    std::lock_guard lock(state->shared->mutex);
    if (!state->shared->resumed) state->shared->cancelled = true;
  }
  state->shared->start.notify_all();
  if (state->thread.get_id() == std::this_thread::get_id()) {
    state->thread.detach();
    return;
  }
  Join();
  if (state->thread.joinable()) state->thread.join();
}

bool CThread::Create(std::function<void()> body) {
  if (state || !body) return false;
  auto fresh = std::make_unique<CState>();
  fresh->shared = std::make_shared<CShared>();
  fresh->shared->body = std::move(body);
  try {
    fresh->thread = std::thread([shared = fresh->shared] { shared->Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  state = std::move(fresh);
  return true;
}

void CThread::Resume() {
  if (!state) return;
  // Once resumed, the body may destroy this object: touch only the shared part from here.
  const std::shared_ptr<CShared> shared = state->shared;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->cancelled) return;
    shared->resumed = true;
  }
  shared->start.notify_all();
}

void CThread::Join() {
  if (!state || state->thread.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard lock(state->shared->mutex);
    if (!state->shared->resumed) return;
  }
  CShared& shared = *state->shared;
  while (!WaitHandlingSentMessages([&shared] { return shared.finished.load(); },
                                   std::chrono::hours(1))) {
  }
}

bool CThread::IsCreated() const { return state != nullptr; }

}  // namespace pelmora::platform
