#include "platform/file.h"

#include <windows.h>

namespace pelmora::platform {

// An open file handle, opened with share mode 0: shared with nobody.
struct CFile::CHandle {
  explicit CHandle(HANDLE file) : file(file) {}
  ~CHandle() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  HANDLE Release() {
    const HANDLE owned = file;
    file = INVALID_HANDLE_VALUE;
    return owned;
  }
  HANDLE file;
};

namespace {

[[noreturn]] void ThrowFileError(const char* operation) {
  throw FileError(std::string(operation) + ": system error " + std::to_string(GetLastError()));
}

// Opens a regular file only: a reserved device name or a name with a trailing dot or space is
// refused before the open; a link (reparse point), a directory, a pipe or a device after it.
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of what it points to.
HANDLE OpenUnshared(const std::string& path, DWORD access, DWORD disposition) {
  if (!IsUsableFileName(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileA(path.c_str(), access, 0, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular =
      GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!regular) {
    CloseHandle(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return file;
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
  written = 0;
  return true;
}

// Runs on the calling thread. An existing file is emptied only at the first write.
bool CFile::CreateForWriting(const std::string& path, ECreate how) {
  Close();
  HANDLE file =
      OpenUnshared(path, GENERIC_WRITE, how == ECreate::NEW_ONLY ? CREATE_NEW : OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle = std::make_unique<CHandle>(file);
  emptyPending = how == ECreate::REPLACE;
  written = 0;
  return true;
}

// Runs on the calling thread: the old content goes before the first byte is written.
void CFile::EmptyIfPending() {
  if (!emptyPending) return;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle->file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle->file)) {
    ThrowFileError("truncate");
  }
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
  EmptyIfPending();
  const auto* in = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    DWORD put = 0;
    if (!WriteFile(handle->file, in + done, static_cast<DWORD>(count - done), &put, nullptr) ||
        put == 0) {
      ThrowFileError("write");
    }
    done += static_cast<int>(put);
    written += put;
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
  if (handle && !FlushFileBuffers(handle->file)) ThrowFileError("flush");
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
  if (!CloseHandle(closing->Release())) ThrowFileError("close");
}

// Runs on the calling thread.
void CFile::Close() {
  handle.reset();
  emptyPending = false;
}

// Runs on any thread.
bool NameExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs on any thread.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  return IsUsableFileName(to) && MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
}

// Runs on any thread.
bool RenameReplace(const std::string& from, const std::string& to) {
  return IsUsableFileName(to) &&
         MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Runs on any thread.
bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != FALSE; }

}  // namespace pelmora::platform
