// The file object of the engines: open for reading, create-or-replace for writing. Paths are
// UTF-8 text on every system (Windows opens them through its UTF-16 calls). A file open for
// reading may be read by others too, but written by nobody; a file open for writing may be
// read by others (what has arrived so far), but written by nobody else.
// Opening reports failure by its result; read, write, seek, flush and finish failures throw
// FileError, which the engines catch and turn into result codes. Nothing else here throws.
//
// Only regular files are opened. A symbolic link, a FIFO, a device, a socket or a directory is
// refused at once, without waiting on it (nothing blocks in the open), and so are, on Windows,
// the reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension)
// and names that end in a dot or a space.
#pragma once

#include <cstdint>
#include <filesystem>
#ifndef _WIN32
#include <cerrno>
#endif
#include <memory>
#include <stdexcept>
#include <string>

namespace pelmora::platform {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The last thing the system refused a file: what was asked ("open", "create", "read",
// "write", "flush", "close", "rename"), of which path, and the system's own error number
// (errno; GetLastError on Windows). osError 0: nothing failed. sequence grows with each failure
// recorded in the process, so that a caller can tell a failure of its own from an older one.
struct CFileFailure {
  std::string operation;
  std::string path;
  int osError = 0;
  std::uint64_t sequence = 0;
};

// The system's numbers for two refusals that callers find themselves.
#ifdef _WIN32
constexpr int OS_ERROR_NAME_TAKEN = 80;  // ERROR_FILE_EXISTS
constexpr int OS_ERROR_BAD_NAME = 123;   // ERROR_INVALID_NAME
#else
constexpr int OS_ERROR_NAME_TAKEN = EEXIST;
constexpr int OS_ERROR_BAD_NAME = EINVAL;
#endif

// Any thread. The system's text for an error number: strerror on POSIX, FormatMessage on
// Windows ("No such file or directory").
std::string OsErrorText(int osError);

// Any thread. The last file failure recorded in this process (by any CFile, rename or time
// setting below), or one with osError 0.
CFileFailure LastFileFailure();
// Any thread. Records a failure (one that the caller found itself too: a name it refuses, say)
// and returns the record.
CFileFailure NoteFileFailure(const std::string& operation, const std::string& path, int osError);

class CFile {
 public:
  CFile();
  ~CFile();  // closes
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  enum class ECreate {
    REPLACE,   // a new file, or an existing one, emptied only when the first byte is written
    NEW_ONLY,  // a new file only: false when the name exists (as anything)
  };

  // An existing file, for reading; others may read it meanwhile, nobody may write it. False
  // when it cannot be opened (also when another holder is writing it).
  bool OpenForReading(const std::string& path);
  // A file for writing; others may read it meanwhile, nobody else may write it. An existing
  // file keeps its content until the first Write (or Finish) empties it: a receive that fails
  // before its data leaves it intact.
  bool CreateForWriting(const std::string& path, ECreate how = ECreate::REPLACE);
  bool IsOpen() const;

  // Returns the count actually read: fewer than count only at the end of the file.
  int Read(void* buffer, int count);
  void Write(const void* data, int count);
  std::int64_t GetLength() const;
  void SeekToBegin() { Seek(0); }
  void Seek(std::int64_t offset);
  // Makes what was written durable; throws FileError when the system cannot.
  void Flush();
  // Flushes and closes a file whose data matters: throws FileError when either fails (the data
  // may not be on the disk). The file is closed afterwards in any case.
  void Finish();
  // Closes without a word about errors: for a file being abandoned. Harmless when closed.
  void Close();
  // Bytes handed to Write since the file was opened.
  std::int64_t BytesWritten() const { return written; }
  // The last failure of this object (osError 0 when none since it was made). Also recorded
  // for the process (LastFileFailure).
  const CFileFailure& LastFailure() const { return lastFailure; }

 private:
  struct CHandle;
  void EmptyIfPending();
  void Fail(const char* operation, int osError);
  [[noreturn]] void Throw(const char* operation, int osError);
  std::unique_ptr<CHandle> handle;
  std::string path;  // of the open file, for its failures
  CFileFailure lastFailure;
  bool emptyPending = false;  // the old content goes at the first write
  std::int64_t written = 0;
};

// Thread rule of the functions below: any thread.

// A UTF-8 path as the standard library's file system calls take it (on
// Windows a plain narrow string would be read in the ANSI code page).
std::filesystem::path FileSystemPath(const std::string& utf8);

// Joins a directory and a name with the platform's separator (a backslash on Windows, a slash
// elsewhere), adding none when the directory text already ends in one.
std::string JoinPath(const std::string& directory, const std::string& name);

// The directory part of a path, with its separator ("" when none), and
// the name after it.
std::string DirectoryPart(const std::string& path);
std::string NamePart(const std::string& path);

// Whether anything (a dangling link included) has this name.
bool NameExists(const std::string& path);
// Renames a file. NoReplace fails when the new name exists; Replace puts
// the file in the place of an existing one in one step.
bool RenameNoReplace(const std::string& from, const std::string& to);
bool RenameReplace(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);
// Sets a file's modification time (and its access time) to unixSeconds,
// seconds since 1970-01-01 UTC; the file itself, never a link's target. False, with the
// failure recorded, when the system refuses.
bool SetModifiedTime(const std::string& path, std::int64_t unixSeconds);
// A file's modification time in seconds since 1970 UTC; -1 when unknown.
std::int64_t GetModifiedTime(const std::string& path);

// On Windows: false for a reserved device name or a name ending in a dot
// or a space, in any part of the path, and for the device namespace (\\.\). True elsewhere.
bool IsUsableFileName(const std::string& path);
// The Windows rule for one name (no separators), on every platform.
bool IsWindowsDeviceName(const std::string& name);
bool IsUsableWindowsPath(const std::string& path);

}  // namespace pelmora::platform
