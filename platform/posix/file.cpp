#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pelmora::platform {

// An open descriptor, holding the exclusive lock that stands for "shared with nobody".
struct CFile::CHandle {
  explicit CHandle(int fd) : fd(fd) {}
  ~CHandle() {
    if (fd >= 0) ::close(fd);
  }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  int Release() { return std::exchange(fd, -1); }
  int fd;
};

namespace {

[[noreturn]] void ThrowFileError(const char* operation, int error) {
  throw FileError(std::string(operation) + ": " + std::strerror(error));
}

// Opens and locks; -1 when the file cannot be opened, is no regular file, or another holder
// has it open. O_NOFOLLOW refuses a symbolic link in the last part of the path; O_NONBLOCK
// keeps the open itself from waiting (a FIFO without a writer, a device), and is cleared once
// the file is known to be a regular file.
int OpenLocked(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CFile::CFile() = default;
CFile::~CFile() { Close(); }

// Runs on the calling thread.
bool CFile::OpenForReading(const std::string& path) {
  Close();
  const int fd = OpenLocked(path, O_RDONLY);
  if (fd < 0) return false;
  handle = std::make_unique<CHandle>(fd);
  written = 0;
  return true;
}

// Runs on the calling thread. The file is emptied only at the first write, with the lock
// held, so that a file someone else has open, or a receive that ends before its data, leaves
// the old content as it was.
bool CFile::CreateForWriting(const std::string& path, ECreate how) {
  Close();
  const int fd = OpenLocked(path, O_WRONLY | O_CREAT | (how == ECreate::NEW_ONLY ? O_EXCL : 0));
  if (fd < 0) return false;
  handle = std::make_unique<CHandle>(fd);
  emptyPending = how == ECreate::REPLACE;
  written = 0;
  return true;
}

// Runs on the calling thread: the old content goes before the first byte is written.
void CFile::EmptyIfPending() {
  if (!emptyPending) return;
  if (::ftruncate(handle->fd, 0) != 0) ThrowFileError("truncate", errno);
  emptyPending = false;
}

bool CFile::IsOpen() const { return handle != nullptr; }

// Runs on the calling thread.
int CFile::Read(void* buffer, int count) {
  if (!handle) throw FileError("read: the file is not open");
  if (count < 0) throw FileError("read: negative count");
  auto* out = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    const ssize_t got = ::read(handle->fd, out + done, static_cast<size_t>(count - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("read", errno);
    }
    if (got == 0) break;  // end of file
    done += static_cast<int>(got);
  }
  return done;
}

// Runs on the calling thread.
void CFile::Write(const void* data, int count) {
  if (!handle) throw FileError("write: the file is not open");
  if (count < 0) throw FileError("write: negative count");
  EmptyIfPending();
  const auto* in = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    const ssize_t put = ::write(handle->fd, in + done, static_cast<size_t>(count - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("write", errno);
    }
    done += static_cast<int>(put);
    written += put;
  }
}

// Runs on the calling thread. 0 when the file is not open.
std::int64_t CFile::GetLength() const {
  if (!handle) return 0;
  struct stat info {};
  if (::fstat(handle->fd, &info) != 0) return 0;
  return info.st_size;
}

// Runs on the calling thread.
void CFile::Seek(std::int64_t offset) {
  if (!handle) throw FileError("seek: the file is not open");
  if (::lseek(handle->fd, static_cast<off_t>(offset), SEEK_SET) < 0) ThrowFileError("seek", errno);
}

// Runs on the calling thread. Writes go straight to the system; this makes them durable.
void CFile::Flush() {
  if (!handle) return;
  int result;
  do {
    result = ::fdatasync(handle->fd);
  } while (result != 0 && errno == EINTR);
  // A file system that cannot sync (EINVAL) keeps the data as safe as its own writes did.
  if (result != 0 && errno != EINVAL) ThrowFileError("flush", errno);
}

// Runs on the calling thread.
void CFile::Finish() {
  if (!handle) throw FileError("finish: the file is not open");
  try {
    EmptyIfPending();  // a file that received nothing is empty, not the old one
    Flush();
  } catch (const FileError&) {
    Close();
    throw;
  }
  std::unique_ptr<CHandle> closing = std::move(handle);
  const int fd = closing->Release();
  if (::close(fd) != 0 && errno != EINTR) ThrowFileError("close", errno);
}

// Runs on the calling thread.
void CFile::Close() {
  handle.reset();
  emptyPending = false;
}

}  // namespace pelmora::platform

namespace pelmora::platform {

// Runs on any thread.
bool NameExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Runs on any thread. Where the file system has no no-replace rename, a hard link stands in
// (it fails on an existing name), followed by the removal of the old name.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Runs on any thread.
bool RenameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Runs on any thread.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace pelmora::platform
