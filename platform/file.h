// The file object of the engines: exclusive open for reading, create-or-replace for writing.
// Opening reports failure by its result; read, write, seek, flush and finish failures throw
// FileError, which the engines catch and turn into result codes. Nothing else here throws.
//
// Only regular files are opened. A symbolic link, a FIFO, a device, a socket or a directory is
// refused at once, without waiting on it (nothing blocks in the open), and so are, on Windows,
// the reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension)
// and names that end in a dot or a space.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace pelmora::platform {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // An existing file, for reading, shared with nobody. False when it cannot be opened.
  bool OpenForReading(const std::string& path);
  // A file for writing, shared with nobody. An existing file keeps its content until the
  // first Write (or Finish) empties it: a receive that fails before its data leaves it intact.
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

 private:
  struct CHandle;
  void EmptyIfPending();
  std::unique_ptr<CHandle> handle;
  bool emptyPending = false;  // the old content goes at the first write
  std::int64_t written = 0;
};

// Joins a directory and a name with the platform's separator (a backslash on Windows, a slash
// elsewhere), adding none when the directory text already ends in one.
std::string JoinPath(const std::string& directory, const std::string& name);

// Runs on any thread. The directory part of a path, with its separator ("" when none), and
// the name after it.
std::string DirectoryPart(const std::string& path);
std::string NamePart(const std::string& path);

// Runs on any thread. Whether anything (a dangling link included) has this name.
bool NameExists(const std::string& path);
// Runs on any thread. Renames a file. NoReplace fails when the new name exists; Replace puts
// the file in the place of an existing one in one step.
bool RenameNoReplace(const std::string& from, const std::string& to);
bool RenameReplace(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);

// Runs on any thread. On Windows: false for a reserved device name or a name ending in a dot
// or a space, in any part of the path, and for the device namespace (\\.\). True elsewhere.
bool IsUsableFileName(const std::string& path);
// Runs on any thread. The Windows rule for one name (no separators), on every platform.
bool IsWindowsDeviceName(const std::string& name);
bool IsUsableWindowsPath(const std::string& path);

}  // namespace pelmora::platform
