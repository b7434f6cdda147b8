#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmora::platform {

// An open descriptor, holding the exclusive lock that stands for "shared with nobody".
struct CFile::CHandle {
  explicit CHandle(int fd) : fd(fd) {}
  ~CHandle() { ::close(fd); }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  const int fd;
};

namespace {

[[noreturn]] void ThrowFileError(const char* operation, int error) {
  throw FileError(std::string(operation) + ": " + std::strerror(error));
}

// Opens and locks; -1 when the file cannot be opened or another holder has it open.
int OpenLocked(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
  return true;
}

// Runs on the calling thread. The file is emptied only once the lock is held, so that a file
// someone else has open is left untouched.
bool CFile::CreateForWriting(const std::string& path) {
  Close();
  const int fd = OpenLocked(path, O_WRONLY | O_CREAT);
  if (fd < 0) return false;
  auto opened = std::make_unique<CHandle>(fd);
  if (::ftruncate(fd, 0) != 0) return false;
  handle = std::move(opened);
  return true;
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
  const auto* in = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    const ssize_t put = ::write(handle->fd, in + done, static_cast<size_t>(count - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("write", errno);
    }
    done += static_cast<int>(put);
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
  if (handle) ::fdatasync(handle->fd);
}

// Runs on the calling thread.
void CFile::Close() { handle.reset(); }

}  // namespace pelmora::platform
