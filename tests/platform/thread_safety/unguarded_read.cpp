// expect: reading variable 'count' requires holding mutex 'lock'
#include "platform/annotated_mutex.h"

struct CShared {
  pelmora::platform::CMutex lock;
  int count GUARDED_BY(lock) = 0;
  int Peek() { return count; }
};

int main() { return CShared().Peek(); }
