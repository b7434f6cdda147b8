// CModule: what the in-process server knows about itself: its instance handle, its path, and
// the count of live objects and server locks that keeps it loaded.
//
// Threads: Attach runs on the loader's thread (DllMain); the lock count is atomic and
// taken on any thread; the window classes are guarded by their own lock; the rest is
// read-only after Attach.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CModule {
 public:
  static CModule& Instance();

  // From DllMain.
  void Attach(HINSTANCE instance);
  HINSTANCE Handle() const { return instance; }
  // The full path of PELMORA.OCX.
  std::wstring Path() const;
  // A string resource of the module (empty when missing).
  std::wstring LoadText(UINT id) const;
  // Window classes the module registered, and their removal when it is unloaded.
  void AddWindowClass(const wchar_t* name);
  void UnregisterWindowClasses();

  // Keeps the module loaded until the process ends: its threads,
  // timers and the run-time library linked into it must not lose their code while a host
  // unloads and reloads the module between controls.
  void Pin();

  // Objects and IClassFactory::LockServer keep the module loaded.
  void Lock() { ++locks; }
  void Unlock() { --locks; }
  bool CanUnload() const { return locks.load() == 0; }

 private:
  CModule() = default;
  HINSTANCE instance = nullptr;
  std::atomic<long> locks{0};
  std::mutex classLock;
  std::vector<std::wstring> windowClasses;
};

// A module lock held for as long as an object lives.
class CModuleLock {
 public:
  CModuleLock() { CModule::Instance().Lock(); }
  ~CModuleLock() { CModule::Instance().Unlock(); }
  CModuleLock(const CModuleLock&) = delete;
  CModuleLock& operator=(const CModuleLock&) = delete;
};

}  // namespace pelmora::ocx
