#include "platform/file.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace pelmora::platform {

// An open file handle.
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

// Seconds since 1970 and FILETIME's 100 ns steps since 1601.
constexpr std::int64_t FILETIME_STEPS_PER_SECOND = 10000000;
constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000;

// Paths are UTF-8 text; the system takes them as UTF-16, so that every name the file system can
// hold can be named, whatever the ANSI code page. Empty for a path that is no UTF-8 at all (it
// would name another file once its bad bytes were replaced).
std::wstring WidePath(const std::string& path) {
  if (path.empty()) return std::wstring();
  const int size = static_cast<int>(path.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8FromWide(const wchar_t* text, int length) {
  if (length <= 0) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// Opens a regular file only: a reserved device name or a name with a trailing dot or space is
// refused before the open; a link (reparse point), a directory, a pipe or a device after it.
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of what it points to. share says
// what others may do with the file while it is open (and what they may not be doing already).
HANDLE OpenRegular(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  const std::wstring wide = WidePath(path);
  if (!IsUsableFileName(path) || wide.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileW(wide.c_str(), access, share, nullptr, disposition,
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
bool CFile::OpenForReading(const std::string& name) {
  Close();
  path = name;
  // Others may read it too; nobody may write it meanwhile (nor be writing it now).
  HANDLE file = OpenRegular(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    Fail("open", static_cast<int>(GetLastError()));
    return false;
  }
  handle = std::make_unique<CHandle>(file);
  written = 0;
  return true;
}

// An existing file is emptied only at the first write.
bool CFile::CreateForWriting(const std::string& name, ECreate how) {
  Close();
  path = name;
  // Others may read what has arrived so far; nobody else may write it.
  HANDLE file = OpenRegular(path, GENERIC_WRITE, FILE_SHARE_READ,
                            how == ECreate::NEW_ONLY ? CREATE_NEW : OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    Fail("create", static_cast<int>(GetLastError()));
    return false;
  }
  handle = std::make_unique<CHandle>(file);
  emptyPending = how == ECreate::REPLACE;
  written = 0;
  return true;
}

// The old content goes before the first byte is written.
void CFile::EmptyIfPending() {
  if (!emptyPending) return;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle->file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle->file)) {
    Throw("truncate", static_cast<int>(GetLastError()));
  }
  emptyPending = false;
}

bool CFile::IsOpen() const { return handle != nullptr; }
int CFile::Read(void* buffer, int count) {
  if (!handle) throw FileError("read: the file is not open");
  if (count < 0) throw FileError("read: negative count");
  auto* out = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    DWORD got = 0;
    if (!ReadFile(handle->file, out + done, static_cast<DWORD>(count - done), &got, nullptr)) {
      Throw("read", static_cast<int>(GetLastError()));
    }
    if (got == 0) break;  // end of file
    done += static_cast<int>(got);
  }
  return done;
}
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
      Throw("write", static_cast<int>(GetLastError()));
    }
    done += static_cast<int>(put);
    written += put;
  }
}

// 0 when the file is not open.
std::int64_t CFile::GetLength() const {
  if (!handle) return 0;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle->file, &size)) return 0;
  return size.QuadPart;
}
void CFile::Seek(std::int64_t offset) {
  if (!handle) throw FileError("seek: the file is not open");
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(handle->file, to, nullptr, FILE_BEGIN))
    Throw("seek", static_cast<int>(GetLastError()));
}
void CFile::Flush() {
  if (handle && !FlushFileBuffers(handle->file)) Throw("flush", static_cast<int>(GetLastError()));
}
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
  if (!CloseHandle(closing->Release())) Throw("close", static_cast<int>(GetLastError()));
}
void CFile::Close() {
  handle.reset();
  emptyPending = false;
}
bool NameExists(const std::string& path) {
  return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (!IsUsableFileName(to)) {
    NoteFileFailure("rename", to, ERROR_INVALID_NAME);
    return false;
  }
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return true;
  NoteFileFailure("rename", to, static_cast<int>(GetLastError()));
  return false;
}
bool RenameReplace(const std::string& from, const std::string& to) {
  if (!IsUsableFileName(to)) {
    NoteFileFailure("rename", to, ERROR_INVALID_NAME);
    return false;
  }
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  NoteFileFailure("rename", to, static_cast<int>(GetLastError()));
  return false;
}
bool RemoveFile(const std::string& path) { return DeleteFileW(WidePath(path).c_str()) != FALSE; }

// The file itself is opened (a link, not its target) for its attributes
// only, shared with everyone.
bool SetModifiedTime(const std::string& path, std::int64_t unixSeconds) {
  const std::int64_t steps = unixSeconds * FILETIME_STEPS_PER_SECOND + FILETIME_UNIX_EPOCH;
  if (unixSeconds < 0 || steps < FILETIME_UNIX_EPOCH) {
    NoteFileFailure("set the time of", path, ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE file = CreateFileW(WidePath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    NoteFileFailure("set the time of", path, static_cast<int>(GetLastError()));
    return false;
  }
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) >> 32);
  const bool set = SetFileTime(file, nullptr, &time, &time) != FALSE;
  if (!set) NoteFileFailure("set the time of", path, static_cast<int>(GetLastError()));
  CloseHandle(file);
  return set;
}
std::int64_t GetModifiedTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  const std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  return (steps - FILETIME_UNIX_EPOCH) / FILETIME_STEPS_PER_SECOND;
}

// Any thread. The system's message (UTF-8) without its line break; the number when it has none.
std::string OsErrorText(int osError) {
  wchar_t buffer[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(osError), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                     static_cast<DWORD>(sizeof buffer / sizeof buffer[0]), nullptr);
  std::string text = Utf8FromWide(buffer, static_cast<int>(length));
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(osError);
  return text;
}

}  // namespace pelmora::platform
