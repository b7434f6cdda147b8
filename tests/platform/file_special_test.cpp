// The file layer against what is not a regular file, and against a system that fails to make
// the data durable (fdatasync and close are wrapped at link time: --wrap, see CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/file.h"

// Set by a test: the next fdatasync or close of a file fails with EIO.
std::atomic<bool> failNextSync{false};
std::atomic<bool> failNextClose{false};

extern "C" {
// With the linker's --wrap option, calls to fdatasync reach __wrap_fdatasync, and __real_fdatasync
// names the system's function. C linkage is needed because the linker matches these names
// unmangled.
int __real_fdatasync(int fd);
int __real_close(int fd);
int __wrap_fdatasync(int fd) {
  // exchange reads and clears the flag in one step, so one arming fails one call and later calls
  // go through.
  if (failNextSync.exchange(false)) {
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}
// The wrapper does not look at which descriptor is closed, so a test must arm the flag directly
// before the close it means to fail.
int __wrap_close(int fd) {
  if (failNextClose.exchange(false)) {
    __real_close(fd);  // the descriptor goes, the error stays (as NFS reports a lost write)
    errno = EIO;
    return -1;
  }
  return __real_close(fd);
}
}

namespace pelmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileSpecialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, the counter separates tests
    // within one of them.
    static std::atomic<int> counter{0};
    root = fs::temp_directory_path() /
           ("pelmora-file-special-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(root / "in");
    fs::create_directories(root / "outside");
  }
  void TearDown() override {
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string In(const std::string& name) const { return (root / "in" / name).string(); }
  std::string Outside(const std::string& name) const { return (root / "outside" / name).string(); }
  static void WriteRaw(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root;
};

// Each kind of non-file, as a source and as a target, is refused at once; nothing it stands
// for is touched.
TEST_F(FileSpecialTest, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  WriteRaw(Outside("victim.txt"), "outside the receive directory");
  fs::create_symlink(Outside("victim.txt"), In("link"));
  // Creating a file through this link would make not-yet.txt appear outside, which is checked at
  // the end.
  fs::create_symlink(Outside("not-yet.txt"), In("dangling"));
  // A plain blocking open of a FIFO waits for the other side, which never comes here; hence the
  // time limit in the loop.
  ASSERT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
  fs::create_directories(In("dir"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = In("sock");
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero,
  // which string::copy does not write and the zeroed structure supplies.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what creates the socket's entry in the directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  for (const std::string& path : {In("link"), In("dangling"), In("fifo"), In("dir"), In("sock"),
                                  std::string("/dev/null"), std::string("/dev/zero")}) {
    const auto started = std::chrono::steady_clock::now();
    CFile reader;
    EXPECT_FALSE(reader.OpenForReading(path)) << path;
    EXPECT_NE(reader.LastFailure().osError, 0) << path << ": a reason for the refusal";
    CFile writer;
    EXPECT_FALSE(writer.CreateForWriting(path)) << path;
    EXPECT_FALSE(writer.CreateForWriting(path, CFile::ECreate::NEW_ONLY)) << path;
    // The second covers all three opens of the path together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << path << " made the open wait";
  }
  ::close(sock);
  EXPECT_EQ(ReadRaw(Outside("victim.txt")), "outside the receive directory");
  EXPECT_FALSE(fs::exists(Outside("not-yet.txt")));
  // is_symlink looks at the link itself, so this shows that the refused create did not replace it
  // with a file.
  EXPECT_TRUE(fs::is_symlink(In("link")));
}

TEST_F(FileSpecialTest, AFailedFlushOrCloseIsAFileError) {
  CFile file;
  ASSERT_TRUE(file.CreateForWriting(In("a.bin")));
  file.Write("data", 4);
  // The failed flush uses up the flag but leaves the file open, so Finish can be tried on it next.
  failNextSync = true;
  EXPECT_THROW(file.Flush(), FileError);
  EXPECT_EQ(file.LastFailure().operation, "flush");
  EXPECT_EQ(file.LastFailure().path, In("a.bin"));
  EXPECT_EQ(file.LastFailure().osError, EIO);
  // Armed again because Finish makes its own sync. When that fails the file is closed all the
  // same, so the object can be used for the next create.
  failNextSync = true;
  EXPECT_THROW(file.Finish(), FileError);
  EXPECT_FALSE(file.IsOpen());

  ASSERT_TRUE(file.CreateForWriting(In("b.bin")));
  file.Write("data", 4);
  // Here the sync inside Finish succeeds and the close after it fails. The failure is read through
  // the process-wide record this time, not through the object.
  failNextClose = true;
  EXPECT_THROW(file.Finish(), FileError);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(LastFileFailure().operation, "close");
  EXPECT_EQ(LastFileFailure().path, In("b.bin"));
  EXPECT_EQ(LastFileFailure().osError, EIO);

  // The same object works normally after both failures, and no flag is left armed.
  ASSERT_TRUE(file.CreateForWriting(In("c.bin")));
  file.Write("data", 4);
  EXPECT_NO_THROW(file.Finish());
  EXPECT_EQ(ReadRaw(In("c.bin")), "data");
}

}  // namespace
}  // namespace pelmora::platform
