// The process's record of the last file failure, shared by every CFile.
#include "platform/annotated_mutex.h"
#include "platform/file.h"

namespace pelmora::platform {

namespace {
CMutex failureLock;
CFileFailure lastFailure GUARDED_BY(failureLock);
}  // namespace

// Any thread.
CFileFailure LastFileFailure() {
  CMutexLock guard(failureLock);
  return lastFailure;
}

// Any thread.
CFileFailure NoteFileFailure(const std::string& operation, const std::string& path, int osError) {
  CMutexLock guard(failureLock);
  const std::uint64_t sequence = lastFailure.sequence + 1;
  lastFailure = CFileFailure{operation, path, osError, sequence};
  return lastFailure;
}

// The failure is this object's and the process's last.
void CFile::Fail(const char* operation, int osError) {
  lastFailure = NoteFileFailure(operation, path, osError);
}

void CFile::Throw(const char* operation, int osError) {
  Fail(operation, osError);
  throw FileError(std::string(operation) + ": " + OsErrorText(osError));
}

}  // namespace pelmora::platform
