#include "platform/thread_timer.h"

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/message_loop.h"

namespace pelmora::platform {

namespace {

// A system thread timer can be killed only by its own thread. A stop from another thread
// therefore marks the entry stopped, so that its callback never runs again, and the owner
// kills the system timer at its next tick.
struct CTimerEntry {
  DWORD ownerThread = 0;
  UINT_PTR systemId = 0;
  std::shared_ptr<const std::function<void()>> callback;
  bool stopped = false;  // guarded by the registry lock
  bool firing = false;   // guarded by the registry lock
};

class CTimerRegistry {
 public:
  static CTimerRegistry& Instance() {
    static CTimerRegistry* registry = new CTimerRegistry;  // outlives every thread
    return *registry;
  }

  std::mutex mutex;
  TimerId nextId = 1;
  std::map<TimerId, std::shared_ptr<CTimerEntry>> byId;
  std::map<std::pair<DWORD, UINT_PTR>, TimerId> bySystemId;
};

// Runs on the owning thread, inside its message dispatch.
void CALLBACK TimerProc(HWND, UINT, UINT_PTR systemId, DWORD) {
  CTimerRegistry& registry = CTimerRegistry::Instance();
  std::shared_ptr<CTimerEntry> entry;
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.bySystemId.find({GetCurrentThreadId(), systemId});
    if (found != registry.bySystemId.end()) {
      auto byId = registry.byId.find(found->second);
      if (byId != registry.byId.end()) entry = byId->second;
    }
    if (!entry || entry->stopped) {
      if (found != registry.bySystemId.end()) {
        if (entry) registry.byId.erase(found->second);
        registry.bySystemId.erase(found);
      }
      entry = nullptr;
    } else {
      entry->firing = true;
    }
  }
  if (!entry) {
    KillTimer(nullptr, systemId);
    return;
  }
  (*entry->callback)();
  std::lock_guard lock(registry.mutex);
  entry->firing = false;
}

}  // namespace

TimerId StartThreadTimer(unsigned milliseconds, std::function<void()> callback) {
  if (!callback) return 0;
  const UINT_PTR systemId = SetTimer(nullptr, 0, milliseconds, TimerProc);
  if (systemId == 0) return 0;
  auto entry = std::make_shared<CTimerEntry>();
  entry->ownerThread = GetCurrentThreadId();
  entry->systemId = systemId;
  entry->callback = std::make_shared<const std::function<void()>>(std::move(callback));
  CTimerRegistry& registry = CTimerRegistry::Instance();
  std::lock_guard lock(registry.mutex);
  const TimerId id = registry.nextId++;
  registry.byId[id] = entry;
  registry.bySystemId[{entry->ownerThread, systemId}] = id;
  return id;
}

// From another thread than the owner it waits for a callback that is
// running at this moment to return, handling its own sent messages meanwhile.
void StopThreadTimer(TimerId timer) {
  if (timer == 0) return;
  CTimerRegistry& registry = CTimerRegistry::Instance();
  std::shared_ptr<CTimerEntry> entry;
  bool ownThread = false;
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.byId.find(timer);
    if (found == registry.byId.end() || found->second->stopped) return;
    entry = found->second;
    entry->stopped = true;
    ownThread = entry->ownerThread == GetCurrentThreadId();
    if (ownThread) {
      registry.bySystemId.erase({entry->ownerThread, entry->systemId});
      registry.byId.erase(found);
    }
  }
  if (ownThread) {
    KillTimer(nullptr, entry->systemId);
    return;
  }
  auto finished = [&] {
    std::lock_guard lock(registry.mutex);
    return !entry->firing;
  };
  while (!WaitHandlingSentMessages(finished, std::chrono::hours(1))) {
  }
}

}  // namespace pelmora::platform
