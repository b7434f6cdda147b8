/*
 * Looks for reasons why a transfer would fail before it starts, so that the person gets a precise
 * message early. CheckRequest picks the checks by direction and protocol: names, record layout,
 * sizes and access to the files. CheckDevice probes the port on its own. Each check stops at the
 * first problem, puts its text in error and returns false. The probes keep nothing open, so
 * conditions may change afterwards and the later opens can still fail.
 */
#include "cli/pre_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "control/pelmora_ctrl.h"
#include "transfer/transfer_codes.h"
#include "ymodem/ymodem_frame.h"

namespace pelmora::cli {

namespace {

// What the protocols can carry (the engines refuse more, but only once the line is open).
constexpr std::size_t BHT_NAME_BYTES = 12;
constexpr std::size_t BLOCK_NAME_BYTES = 14;
constexpr std::size_t BHT_MAX_FIELDS = 99;
constexpr std::int32_t BHT_MAX_FIELD_SIZE = 99;
constexpr std::int64_t BHT_MAX_RECORDS = 99999;
constexpr std::size_t YMODEM_BATCH_FILES = YMODEM_LIST_LIMIT + 1;

std::string Reason(int error) { return std::strerror(error); }

// A name for the kind of file that st describes.
std::string KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISREG(st.st_mode)) return "a regular file";
  return "not a terminal";
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A file to send: a regular file that can be opened for reading. Its size in size.
bool CheckReadable(const std::string& path, std::int64_t& size, std::string& error) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes and the size is that of its
  // target.
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read " + path + ": " + Reason(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "cannot read " + path + ": " + KindOf(st) + ", not a regular file";
    return false;
  }
  // Opening tests the real permission. O_NONBLOCK matters if the path has turned into a FIFO since
  // the stat: a plain open would then wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read " + path + ": " + Reason(errno);
    return false;
  }
  ::close(fd);
  size = static_cast<std::int64_t>(st.st_size);
  return true;
}

// The directory part of a path to create ("." for a bare name).
std::string ParentOf(const std::string& path) {
  // "out/x.bin" gives "out" and "x.bin" gives ".". "/x.bin" needs its own case, because cutting at
  // position 0 would leave an empty path.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A directory into which files can be created.
bool CheckWritableDirectory(const std::string& directory, const std::string& what,
                            std::string& error) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    error = "cannot write into " + what + ": " + Reason(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "cannot write into " + what + ": not a directory";
    return false;
  }
  // Creating a file takes both rights: write to add the entry and search to reach a name inside
  // the directory.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    error = "cannot write into " + what + ": " + Reason(errno);
    return false;
  }
  return true;
}

// A file to be written: not a directory, in a writable directory, writable when it exists.
bool CheckWritableFile(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "cannot write " + path + ": a directory";
      return false;
    }
    if (::access(path.c_str(), W_OK) != 0) {
      error = "cannot write " + path + ": " + Reason(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    // ENOENT is the normal case of a new file, and the directory alone then decides. Any other
    // error, such as a parent that may not be searched, is reported here.
    error = "cannot write " + path + ": " + Reason(errno);
    return false;
  }
  const std::string parent = ParentOf(path);
  // The directory is checked even when the file already exists and is writable.
  return CheckWritableDirectory(parent, parent + " (for " + path + ")", error);
}

// No name given passes, and so does one of exactly limit bytes. Bytes are counted, not characters:
// in UTF-8 an accented letter takes two or more.
bool CheckNameLength(const std::optional<std::string>& name, std::size_t limit,
                     const std::string& what, std::string& error) {
  if (!name || name->size() <= limit) return true;
  error = "--name " + Quoted(*name) + ": " + what + " has at most " + std::to_string(limit) +
          " bytes, this one " + std::to_string(name->size());
  return false;
}

// The BHT record layout: field sizes 0..99, at most 99 fields, records of at least one byte.
bool CheckFieldSizes(const CTransferOptions& options, std::int64_t& recordLength,
                     std::string& error) {
  if (!options.fieldSizesGiven) {
    error = "--protocol bht needs --field-sizes (the record layout)";
    return false;
  }
  if (options.fieldSizes.size() > BHT_MAX_FIELDS) {
    error = "--field-sizes: at most " + std::to_string(BHT_MAX_FIELDS) + " fields, not " +
            std::to_string(options.fieldSizes.size());
    return false;
  }
  for (std::int32_t size : options.fieldSizes) {
    if (size < 0 || size > BHT_MAX_FIELD_SIZE) {
      error = "--field-sizes: a field has 0..99 bytes, not " + std::to_string(size);
      return false;
    }
  }
  // The int64 start value makes the whole sum 64 bits wide; 99 fields of 99 bytes give the largest
  // record, 9801 bytes.
  recordLength =
      std::accumulate(options.fieldSizes.begin(), options.fieldSizes.end(), std::int64_t{0});
  // This also catches an empty list. CheckBhtSend divides by the record length, so zero must not
  // leave this function as a success.
  if (recordLength == 0) {
    error = "--field-sizes: the fields add up to no bytes";
    return false;
  }
  return true;
}

// Checks the layout first, since the record count depends on it, then the name, then the file.
// Without a buffer file, options.paths must hold at least one path.
bool CheckBhtSend(const CTransferOptions& options, std::string& error) {
  std::int64_t recordLength = 0;
  if (!CheckFieldSizes(options, recordLength, error)) return false;
  if (!CheckNameLength(options.name, BHT_NAME_BYTES, "a BHT heading name", error)) return false;
  std::int64_t size = 0;
  const std::string& path = options.bufferFile ? *options.bufferFile : options.paths.front();
  if (!CheckReadable(path, size, error)) return false;
  if (options.bufferFile) return true;  // the buffer's records are in its text, not its size
  const std::int64_t records = size / recordLength;
  // An empty file needs its own test: 0 leaves no remainder and would pass the next one as zero
  // records.
  if (size == 0) {
    error = path + ": the file is empty; there is nothing to send";
    return false;
  }
  // With 80-byte records, a file of 1000 bytes has 12 whole records (960 bytes) and 40 bytes left
  // over, and is refused.
  if (size % recordLength != 0) {
    error = path + ": " + std::to_string(size) + " bytes are not a whole number of " +
            std::to_string(recordLength) + "-byte records (" + std::to_string(size % recordLength) +
            " bytes left over after record " + std::to_string(records) + ")";
    return false;
  }
  if (records > BHT_MAX_RECORDS) {
    error = path + ": " + std::to_string(records) + " records; a BHT file holds at most " +
            std::to_string(BHT_MAX_RECORDS);
    return false;
  }
  return true;
}

// Checks the number of files first, then each file in turn, so a bad file anywhere in the list
// stops the batch before anything is sent.
bool CheckYModemSend(const CTransferOptions& options, std::string& error) {
  if (options.paths.size() > YMODEM_BATCH_FILES) {
    error = "a YModem batch holds at most " + std::to_string(YMODEM_BATCH_FILES) + " files, not " +
            std::to_string(options.paths.size());
    return false;
  }
  for (const std::string& path : options.paths) {
    const std::string name = YModemSendName(path);
    if (name.empty()) {
      error = path + ": no file name to send";
      return false;
    }
    std::int64_t size = 0;
    if (!CheckReadable(path, size, error)) return false;
    // This limit has to come before the header is filled, where the size is narrowed to 32 bits.
    if (size > YMODEM_MAX_FILE_SIZE) {
      error = path + ": " + std::to_string(size) + " bytes; YModem announces at most " +
              std::to_string(YMODEM_MAX_FILE_SIZE);
      return false;
    }
    // Any name that fits block 0 with the size (the sender takes a 1024-byte block 0 when
    // 128 bytes are too few).
    CYModemHeader header;
    header.name = name;
    header.size = static_cast<std::int32_t>(size);
    if (!YModemHeaderFits(header)) {
      // The field length less the name is what the other fields take; the rest of a long block is
      // room for the name. If they took 20 bytes, the room would be YMODEM_LONG_DATA - 20.
      const std::int32_t room = YMODEM_LONG_DATA - (YModemHeaderFieldLength(header, false) -
                                                    static_cast<std::int32_t>(name.size()));
      error = path + ": the name is " + std::to_string(name.size()) +
              " bytes; YModem's block 0 holds a name of at most " + std::to_string(room) +
              " bytes with this file's size";
      return false;
    }
  }
  return true;
}

bool CheckSend(const CTransferOptions& options, std::string& error) {
  switch (options.protocol) {
    case TRANSFER_BHT:
      return CheckBhtSend(options, error);
    case TRANSFER_YMODEM:
      return CheckYModemSend(options, error);
    case TRANSFER_BLOCK: {
      // CheckReadable wants somewhere to put the size, but no size limit is tested for this
      // protocol here.
      std::int64_t size = 0;
      return CheckNameLength(options.name, BLOCK_NAME_BYTES, "a block transmission name", error) &&
             CheckReadable(options.paths.front(), size, error);
    }
    case TRANSFER_XMODEM: {
      std::int64_t size = 0;
      return CheckReadable(options.paths.front(), size, error);
    }
    default:
      error = "--protocol " + options.protocolName +
              ": pelmora send handles bht (1018), block (4809), ymodem (6201) and xmodem (6100)";
      return false;
  }
}

// The meaning of the first path depends on the protocol: a directory for YModem, a file to write
// for the others.
bool CheckReceive(const CTransferOptions& options, std::string& error) {
  switch (options.protocol) {
    case TRANSFER_YMODEM:
      return CheckWritableDirectory(options.paths.front(), options.paths.front(), error);
    case TRANSFER_BLOCK:
      return CheckNameLength(options.name, BLOCK_NAME_BYTES, "a block transmission name", error) &&
             CheckWritableFile(options.paths.front(), error);
    case TRANSFER_XMODEM:
      return CheckWritableFile(options.paths.front(), error);
    case TRANSFER_BHT:
    case TRANSFER_BHT_BUFFER:
      if (!options.paths.empty()) return CheckWritableFile(options.paths.front(), error);
      // With neither a path nor an output file there is nothing on disk to check, and the request
      // passes.
      return !options.output || CheckWritableFile(*options.output, error);
    default:
      error = "--protocol " + options.protocolName +
              ": pelmora receive handles bht (1018), bht-buffer (2099), block (4809), "
              "ymodem (6201) and xmodem (6100)";
      return false;
  }
}

}  // namespace

bool CheckRequest(const CTransferOptions& options, std::string& error) {
  return options.send ? CheckSend(options, error) : CheckReceive(options, error);
}

// Opens the port for a moment to learn whether it exists, is a terminal and is free. It is closed
// again on every way out.
bool CheckDevice(const std::string& device, std::string& error) {
  const std::string prefix = "cannot open " + device + ": ";
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    error = prefix + Reason(errno);
    return false;
  }
  // Tested before the open, so that a FIFO or a directory given by mistake is named as such and
  // not opened.
  if (!S_ISCHR(st.st_mode)) {
    error = prefix + KindOf(st) + ", not a terminal";
    return false;
  }
  // O_NOCTTY keeps the port from becoming the controlling terminal of the process, and O_NONBLOCK
  // keeps the open from waiting for a carrier on a modem line.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno before the EBUSY test.
    const int reason = errno;
    error = prefix + Reason(reason);
    if (reason == EBUSY) error += " (in use by another program)";
    return false;
  }
  bool usable = true;
  if (!::isatty(fd)) {
    error = prefix + "not a terminal";
    // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting. The lock is advisory: it
    // reveals only programs that take a flock on the device too.
    usable = false;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = prefix + (errno == EWOULDBLOCK ? "in use by another program" : Reason(errno));
    usable = false;
  }
  ::close(fd);  // the lock goes with it
  return usable;
}

}  // namespace pelmora::cli
