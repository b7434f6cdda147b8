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

// An open descriptor, holding its lock: shared with other readers for reading, exclusive
// ("shared with nobody") for writing.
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

// Opens and locks (shared for reading, exclusive else); -1 with errno set when the file
// cannot be opened, is no regular file (EISDIR for a directory, EINVAL for the rest), or
// another holder's lock excludes ours (EWOULDBLOCK).
// O_NOFOLLOW refuses a symbolic link in the last part of the path (ELOOP); O_NONBLOCK keeps
// the open itself from waiting (a FIFO without a writer, a device), and is cleared once the
// file is known to be a regular file.
int OpenLocked(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
             ::flock(fd, ((flags & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

CFile::CFile() = default;
CFile::~CFile() { Close(); }

// Runs on the calling thread.
bool CFile::OpenForReading(const std::string& name) {
  Close();
  path = name;
  const int fd = OpenLocked(path, O_RDONLY);
  if (fd < 0) {
    Fail("open", errno);
    return false;
  }
  handle = std::make_unique<CHandle>(fd);
  written = 0;
  return true;
}

// Runs on the calling thread. The file is emptied only at the first write, with the lock
// held, so that a file someone else has open, or a receive that ends before its data, leaves
// the old content as it was.
bool CFile::CreateForWriting(const std::string& name, ECreate how) {
  Close();
  path = name;
  const int fd = OpenLocked(path, O_WRONLY | O_CREAT | (how == ECreate::NEW_ONLY ? O_EXCL : 0));
  if (fd < 0) {
    Fail("create", errno);
    return false;
  }
  handle = std::make_unique<CHandle>(fd);
  emptyPending = how == ECreate::REPLACE;
  written = 0;
  return true;
}

// Runs on the calling thread: the old content goes before the first byte is written.
void CFile::EmptyIfPending() {
  if (!emptyPending) return;
  if (::ftruncate(handle->fd, 0) != 0) Throw("truncate", errno);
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
      Throw("read", errno);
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
      Throw("write", errno);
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
  if (::lseek(handle->fd, static_cast<off_t>(offset), SEEK_SET) < 0) Throw("seek", errno);
}

// Runs on the calling thread. Writes go straight to the system; this makes them durable.
void CFile::Flush() {
  if (!handle) return;
  int result;
  do {
    result = ::fdatasync(handle->fd);
  } while (result != 0 && errno == EINTR);
  // A file system that cannot sync (EINVAL) keeps the data as safe as its own writes did.
  if (result != 0 && errno != EINVAL) Throw("flush", errno);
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
  if (::close(fd) != 0 && errno != EINTR) Throw("close", errno);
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
  if (errno != EINVAL && errno != ENOSYS) {
    NoteFileFailure("rename", to, errno);
    return false;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    NoteFileFailure("rename", to, errno);
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

// Runs on any thread.
bool RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  NoteFileFailure("rename", to, errno);
  return false;
}

// Runs on any thread.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Runs on any thread.
bool SetModifiedTime(const std::string& path, std::int64_t unixSeconds) {
  struct timespec times[2]{};
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  if (static_cast<std::int64_t>(times[1].tv_sec) != unixSeconds) {
    NoteFileFailure("set the time of", path, EOVERFLOW);
    return false;
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return true;
  NoteFileFailure("set the time of", path, errno);
  return false;
}

// Runs on any thread.
std::int64_t GetModifiedTime(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// Any thread. strerror_r in its GNU form hands back its text, in buf or elsewhere.
std::string OsErrorText(int osError) {
  char buffer[256] = {};
  return ::strerror_r(osError, buffer, sizeof buffer);
}

}  // namespace pelmora::platform
