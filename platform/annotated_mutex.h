// Locks that clang's thread-safety analysis (-Wthread-safety) can check.
//
// CMutex is a std::mutex declared as a capability; CMutexLock holds one for a scope;
// CConditionVariable waits on a held CMutex. Members say which lock guards them
// (GUARDED_BY), functions which locks they need or take (REQUIRES, ACQUIRE, RELEASE,
// EXCLUDES), and locks their order (ACQUIRED_BEFORE, ACQUIRED_AFTER). On other compilers the
// annotations are empty and the classes are plain wrappers.
//
// A condition's predicate is written as a loop around Wait(), not as a lambda: the analysis
// does not know that a lambda runs with the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELMORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELMORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELMORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELMORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELMORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PELMORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELMORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PELMORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PELMORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pelmora::platform {

class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Any thread.
  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex.try_lock(); }
  // Any thread. Tells the analysis that the caller holds this lock (for code it cannot
  // follow, such as a callback run under the lock); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The std::mutex underneath, for a std::condition_variable or std::unique_lock of one's
  // own. Whatever is done with it is outside the analysis.
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex; }

 private:
  std::mutex mutex;
};

// Holds a CMutex from its construction to the end of the scope.
class SCOPED_CAPABILITY CMutexLock {
 public:
  // Any thread.
  explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : held(mutex) { held.Lock(); }
  ~CMutexLock() RELEASE() { held.Unlock(); }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex& held;
};

// A condition variable over a CMutex the caller holds. Each wait gives the lock up while it
// sleeps and holds it again when it returns, as std::condition_variable does.
class CConditionVariable {
 public:
  CConditionVariable() = default;
  CConditionVariable(const CConditionVariable&) = delete;
  CConditionVariable& operator=(const CConditionVariable&) = delete;

  // Any thread, with mutex held. May also return without a notification.
  void Wait(CMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    condition.wait(lock);
    lock.release();  // still held: the caller's lock owns it
  }
  // Any thread, with mutex held. False once the deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(CMutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    const bool notified = condition.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // Any thread, with mutex held. False once the time has run out.
  template <class Rep, class Period>
  bool WaitFor(CMutex& mutex, const std::chrono::duration<Rep, Period>& time) REQUIRES(mutex) {
    return WaitUntil(mutex, std::chrono::steady_clock::now() + time);
  }
  // Any thread.
  void NotifyOne() { condition.notify_one(); }
  void NotifyAll() { condition.notify_all(); }

 private:
  std::condition_variable condition;
};

}  // namespace pelmora::platform
