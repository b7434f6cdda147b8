// expect: mutex 'first' must be acquired before 'second'
#include "platform/annotated_mutex.h"

struct CShared {
  pelmora::platform::CMutex first ACQUIRED_BEFORE(second);
  pelmora::platform::CMutex second;
  int count GUARDED_BY(first) = 0;
  void Backwards() {
    pelmora::platform::CMutexLock inner(second);
    pelmora::platform::CMutexLock outer(first);
    ++count;
  }
};

int main() { CShared().Backwards(); }
