// expect: writing variable 'transmissionName' requires holding thread 'hostChecker' exclusively
// A worker that writes a member only the host's thread may touch: the analysis refuses it.
#include <string>
#include <thread>

#include "platform/thread_checker.h"

class CControl {
 public:
  void SetName(const std::string& value) {
    PELMORA_ASSERT_ON_THREAD(hostChecker);
    transmissionName = value;
  }
  void Start() {
    worker = std::thread([this] { Work(); });
  }
  void Stop() { worker.join(); }

 private:
  void Work() { transmissionName = "received"; }  // the worker thread
  pelmora::platform::CThreadChecker hostChecker;
  std::string transmissionName GUARDED_BY(hostChecker);
  std::thread worker;
};

int main() {
  CControl control;
  control.SetName("x");
  control.Start();
  control.Stop();
}
