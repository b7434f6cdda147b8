// CThreadChecker: the thread an object's members and functions belong to, checked twice: by
// clang's thread-safety analysis when the code is compiled, and in debug builds when it runs.
//
// A checker is a capability, like a lock: members only its thread may touch are declared
// GUARDED_BY(checker), functions that must run there REQUIRES(checker). A function enters the
// thread's rule with PELMORA_ASSERT_ON_THREAD(checker) at its top: a scoped assert that holds
// the capability to the end of the function (for the analysis) and, in debug builds, stops
// the process when it runs on any other thread, naming the function and its file:line. A
// function that touches such a member without either fails to compile under clang
// (-Wthread-safety -Werror).
//
//   class CWidget {
//     // Thread rules: the host's thread calls every public method; the worker only Work().
//    public:
//     void SetName(std::string value) {
//       PELMORA_ASSERT_ON_THREAD(hostChecker);
//       name = std::move(value);
//     }
//    private:
//     void Rename() REQUIRES(hostChecker);  // called only from host-thread functions
//     platform::CThreadChecker hostChecker;
//     std::string name GUARDED_BY(hostChecker);
//   };
//
// A checker binds to the first thread that asks about it, or to the calling thread with
// Bind(). A worker that ends calls Unbind(), so that the next thread doing the same job can
// bind.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/annotated_mutex.h"

namespace pelmora::platform {

// Thread rules: any thread; Unbind only the bound thread.
class CAPABILITY("thread") CThreadChecker {
 public:
  CThreadChecker() = default;
  CThreadChecker(const CThreadChecker&) = delete;
  CThreadChecker& operator=(const CThreadChecker&) = delete;

  // True on the bound thread; an unbound checker binds to the caller first.
  bool IsCurrent() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id bound = owner.load(std::memory_order_acquire);
    if (bound == std::thread::id()) {
      // Only one of several first callers binds; the others are then on the wrong thread.
      if (owner.compare_exchange_strong(bound, self, std::memory_order_acq_rel)) return true;
    }
    return bound == self;
  }
  // Binds the checker to the calling thread, whatever it was bound to.
  void Bind() { owner.store(std::this_thread::get_id(), std::memory_order_release); }
  // As the bound thread stops doing this job: the next caller binds.
  void Unbind() { owner.store(std::thread::id(), std::memory_order_release); }
  // Whether some thread is bound.
  bool IsBound() const { return owner.load(std::memory_order_acquire) != std::thread::id(); }
  // Whether the caller is the bound thread; never binds.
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

// Holds a checker's capability from its construction to the end of the scope, after checking
// that the calling thread is the checker's.
class SCOPED_CAPABILITY CThreadScope {
 public:
  CThreadScope(const CThreadChecker& checker, const char* function, const char* file, int line)
      ACQUIRE(checker) {
    if (!checker.IsCurrent()) ReportWrongThread(function, file, line, "runs on the wrong thread");
  }
  ~CThreadScope() RELEASE() {}
  CThreadScope(const CThreadScope&) = delete;
  CThreadScope& operator=(const CThreadScope&) = delete;
};

// The same for the analysis alone, checking nothing at run time (release builds).
class SCOPED_CAPABILITY CThreadClaim {
 public:
  explicit CThreadClaim(const CThreadChecker& checker) ACQUIRE(checker) {
    static_cast<void>(checker);
  }
  ~CThreadClaim() RELEASE() {}
  CThreadClaim(const CThreadClaim&) = delete;
  CThreadClaim& operator=(const CThreadClaim&) = delete;
};

}  // namespace pelmora::platform

#define PELMORA_THREAD_SCOPE_NAME2(line) pelmoraThreadScope##line
#define PELMORA_THREAD_SCOPE_NAME(line) PELMORA_THREAD_SCOPE_NAME2(line)
#ifdef NDEBUG
// At the top of a function: the rest of the function runs on checker's thread.
#define PELMORA_ASSERT_ON_THREAD(checker) \
  const ::pelmora::platform::CThreadClaim PELMORA_THREAD_SCOPE_NAME(__LINE__)((checker))
// The checker expression is still compiled, never evaluated.
#define PELMORA_ASSERT_NOT_ON_THREAD(checker) static_cast<void>(sizeof(checker))
#else
#define PELMORA_ASSERT_ON_THREAD(checker)                                                          \
  const ::pelmora::platform::CThreadScope PELMORA_THREAD_SCOPE_NAME(__LINE__)((checker), __func__, \
                                                                              __FILE__, __LINE__)
#define PELMORA_ASSERT_NOT_ON_THREAD(checker)                         \
  (!(checker).IsBoundHere() ? static_cast<void>(0)                    \
                            : ::pelmora::platform::ReportWrongThread( \
                                  __func__, __FILE__, __LINE__, "must not run on this thread"))
#endif
