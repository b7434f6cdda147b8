// CThreadChecker: which thread an object's "Runs on ..." functions belong to, checked in
// debug builds.
//
// A checker binds to the first thread that asks about it, or to the calling thread with
// Bind(). A worker that ends calls Unbind(), so that the next thread doing the same job can
// bind. PELMORA_ASSERT_ON_THREAD(checker) at the top of a function stops the process when it
// runs on any other thread, naming the function and its file:line; with NDEBUG it is gone.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pelmora::platform {

class CThreadChecker {
 public:
  CThreadChecker() = default;
  CThreadChecker(const CThreadChecker&) = delete;
  CThreadChecker& operator=(const CThreadChecker&) = delete;

  // Any thread. True on the bound thread; an unbound checker binds to the caller first.
  bool IsCurrent() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id bound = owner.load(std::memory_order_acquire);
    if (bound == std::thread::id()) {
      // Only one of several first callers binds; the others are then on the wrong thread.
      if (owner.compare_exchange_strong(bound, self, std::memory_order_acq_rel)) return true;
    }
    return bound == self;
  }
  // Any thread. Binds the checker to the calling thread, whatever it was bound to.
  void Bind() { owner.store(std::this_thread::get_id(), std::memory_order_release); }
  // Runs on the bound thread as it stops doing this job: the next caller binds.
  void Unbind() { owner.store(std::thread::id(), std::memory_order_release); }
  // Any thread. Whether some thread is bound.
  bool IsBound() const { return owner.load(std::memory_order_acquire) != std::thread::id(); }
  // Any thread. Whether the caller is the bound thread; never binds.
  bool IsBoundHere() const {
    return owner.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

 private:
  mutable std::atomic<std::thread::id> owner{};
};

// Runs on the offending thread: says where, then stops the process.
[[noreturn]] inline void ReportWrongThread(const char* function, const char* file, int line,
                                           const char* what) {
  std::fprintf(stderr, "pelmora: %s %s (%s:%d)\n", function, what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelmora::platform

#ifdef NDEBUG
// The checker expression is still compiled, never evaluated.
#define PELMORA_ASSERT_ON_THREAD(checker) static_cast<void>(sizeof(checker))
#define PELMORA_ASSERT_NOT_ON_THREAD(checker) static_cast<void>(sizeof(checker))
#else
#define PELMORA_ASSERT_ON_THREAD(checker)                                                       \
  ((checker).IsCurrent() ? static_cast<void>(0)                                                 \
                         : ::pelmora::platform::ReportWrongThread(__func__, __FILE__, __LINE__, \
                                                                  "runs on the wrong thread"))
#define PELMORA_ASSERT_NOT_ON_THREAD(checker)                         \
  (!(checker).IsBoundHere() ? static_cast<void>(0)                    \
                            : ::pelmora::platform::ReportWrongThread( \
                                  __func__, __FILE__, __LINE__, "must not run on this thread"))
#endif
