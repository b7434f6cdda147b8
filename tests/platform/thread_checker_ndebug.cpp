// The thread checker in a release build: the assertions compile to nothing.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "platform/thread_checker.h"

namespace pelmora::platform {

// Runs on any thread: would stop the process from the wrong thread in a debug build.
void CallCheckedWithoutDebug(CThreadChecker& checker) { PELMORA_ASSERT_ON_THREAD(checker); }
// Runs on any thread: would stop the process on checker's thread in a debug build.
void CallUncheckedWithoutDebug(CThreadChecker& checker) { PELMORA_ASSERT_NOT_ON_THREAD(checker); }

}  // namespace pelmora::platform
