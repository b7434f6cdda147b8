// The file object of the engines: exclusive open for reading, create-or-replace for writing.
// Opening reports failure by its result; read, write and seek failures throw FileError, which
// the engines catch and turn into result codes. Nothing else here throws.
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

  // An existing file, for reading, shared with nobody. False when it cannot be opened.
  bool OpenForReading(const std::string& path);
  // A new file, or an existing one emptied, for writing, shared with nobody.
  bool CreateForWriting(const std::string& path);
  bool IsOpen() const;

  // Returns the count actually read: fewer than count only at the end of the file.
  int Read(void* buffer, int count);
  void Write(const void* data, int count);
  std::int64_t GetLength() const;
  void SeekToBegin() { Seek(0); }
  void Seek(std::int64_t offset);
  void Flush();
  void Close();  // harmless when closed

 private:
  struct CHandle;
  std::unique_ptr<CHandle> handle;
};

// Joins a directory and a name with the platform's separator (a backslash on Windows, a slash
// elsewhere), adding none when the directory text already ends in one.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace pelmora::platform
