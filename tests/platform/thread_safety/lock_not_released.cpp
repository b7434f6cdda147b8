// expect: mutex 'lock' is not held on every path through here
#include "platform/annotated_mutex.h"

struct CShared {
  pelmora::platform::CMutex lock;
  int count GUARDED_BY(lock) = 0;
  bool Take() {
    if (!lock.TryLock()) return false;
    if (count > 0) return true;  // leaves with the lock held
    lock.Unlock();
    return false;
  }
};

int main() { return CShared().Take() ? 1 : 0; }
