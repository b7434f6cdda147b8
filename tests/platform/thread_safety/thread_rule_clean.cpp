// expect: clean
// The thread rule as the control writes it: public methods enter the host's thread with the
// scoped assert, private ones require it, the worker hands its result over by a lock.
#include <string>
#include <utility>

#include "platform/thread_checker.h"

class CControl {
 public:
  void SetName(const std::string& value) {
    PELMORA_ASSERT_ON_THREAD(hostChecker);
    transmissionName = value;
    Apply();
  }
  std::string Name() const {
    PELMORA_ASSERT_ON_THREAD(hostChecker);
    return transmissionName;
  }
  void WorkerDone(std::string received) {  // the worker thread
    pelmora::platform::CMutexLock guard(reportLock);
    report = std::move(received);
  }

 private:
  void Apply() REQUIRES(hostChecker) {
    pelmora::platform::CMutexLock guard(reportLock);
    if (!report.empty()) transmissionName = std::exchange(report, std::string());
  }
  pelmora::platform::CThreadChecker hostChecker;
  std::string transmissionName GUARDED_BY(hostChecker);
  pelmora::platform::CMutex reportLock;
  std::string report GUARDED_BY(reportLock);
};

int main() {
  CControl control;
  control.WorkerDone("received");
  control.SetName("x");
  return control.Name() == "received" ? 0 : 1;
}
