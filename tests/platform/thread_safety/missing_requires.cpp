// expect: calling function 'Grow' requires holding mutex 'lock' exclusively
#include "platform/annotated_mutex.h"

struct CShared {
  pelmora::platform::CMutex lock;
  int count GUARDED_BY(lock) = 0;
  void Grow() REQUIRES(lock) { ++count; }
  void Add() { Grow(); }
};

int main() { CShared().Add(); }
