#include "platform/file.h"

#include <windows.h>

namespace pelmora::platform {

// An open file handle, opened with share mode 0: shared with nobody.
struct CFile::CHandle {
  explicit CHandle(HANDLE file) : file(file) {}
  ~CHandle() { CloseHandle(file); }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  const HANDLE file;
};

namespace {

[[noreturn]] void ThrowFileError(const char* operation) {
  throw FileError(std::string(operation) + ": system error " + std::to_string(GetLastError()));
}

HANDLE OpenUnshared(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileA(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

CFile::CFile() = default;
CFile::~CFile() { Close(); }

// Runs on the calling thread.
bool CFile::OpenForReading(const std::string& path) {
  Close();
  HANDLE file = OpenUnshared(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle = std::make_unique<CHandle>(file);
  return true;
}

// Runs on the calling thread.
bool CFile::CreateForWriting(const std::string& path) {
  Close();
  HANDLE file = OpenUnshared(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle = std::make_unique<CHandle>(file);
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
    DWORD got = 0;
    if (!ReadFile(handle->file, out + done, static_cast<DWORD>(count - done), &got, nullptr)) {
      ThrowFileError("read");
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
    DWORD put = 0;
    if (!WriteFile(handle->file, in + done, static_cast<DWORD>(count - done), &put, nullptr) ||
        put == 0) {
      ThrowFileError("write");
    }
    done += static_cast<int>(put);
  }
}

// Runs on the calling thread. 0 when the file is not open.
std::int64_t CFile::GetLength() const {
  if (!handle) return 0;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle->file, &size)) return 0;
  return size.QuadPart;
}

// Runs on the calling thread.
void CFile::Seek(std::int64_t offset) {
  if (!handle) throw FileError("seek: the file is not open");
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(handle->file, to, nullptr, FILE_BEGIN)) ThrowFileError("seek");
}

// Runs on the calling thread.
void CFile::Flush() {
  if (handle) FlushFileBuffers(handle->file);
}

// Runs on the calling thread.
void CFile::Close() { handle.reset(); }

}  // namespace pelmora::platform
