// The process's record of the last file failure, shared by every CFile.
#include <mutex>

#include "platform/file.h"

namespace pelmora::platform {

namespace {
std::mutex failureLock;  // guards lastFailure
CFileFailure lastFailure;
}  // namespace

// Any thread.
CFileFailure LastFileFailure() {
  std::lock_guard<std::mutex> guard(failureLock);
  return lastFailure;
}

// Any thread.
CFileFailure NoteFileFailure(const std::string& operation, const std::string& path, int osError) {
  std::lock_guard<std::mutex> guard(failureLock);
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
