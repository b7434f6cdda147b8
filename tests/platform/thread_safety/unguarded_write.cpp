// expect: writing variable 'count' requires holding mutex 'lock' exclusively
#include "platform/annotated_mutex.h"

struct CShared {
  pelmora::platform::CMutex lock;
  int count GUARDED_BY(lock) = 0;
  void Reset() {
    { pelmora::platform::CMutexLock held(lock); }
    count = 0;  // after the scope has let the lock go
  }
};

int main() { CShared().Reset(); }
