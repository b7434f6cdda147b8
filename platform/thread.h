// Threads created suspended and resumed once their work is recorded.
#pragma once

#include <functional>
#include <memory>

namespace pelmora::platform {

// Thread rules: the creating thread creates and resumes it; Join runs on any thread but the
// thread itself.
class CThread {
 public:
  CThread();
  ~CThread();  // joins a thread that was resumed (handling sent messages while it waits)
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Creates the thread suspended; body runs once Resume() is
  // called. False when the system refuses a thread (nothing runs then).
  bool Create(std::function<void()> body);
  // Lets the suspended thread run.
  void Resume();
  // Waits until the body has returned, handling
  // messages sent to the waiting thread meanwhile. Returns at once when never resumed.
  void Join();
  bool IsCreated() const;

 private:
  struct CState;
  std::unique_ptr<CState> state;
};

}  // namespace pelmora::platform
