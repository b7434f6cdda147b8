// Support for the YModem tests across the paced virtual null-modem: controls on the test
// thread (the host's thread, which pumps), lrzsz's sb and rb as child processes on the other
// end, and files to compare. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/control_line_end.h"
#include "testing/null_modem.h"

namespace pelmora::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A child process with its standard input and output on a serial device, started in a
// directory; killed (by its id) if it is still running when this object goes.
class CChildProcess {
 public:
  CChildProcess(const std::string& directory, const std::string& device,
                const std::vector<std::string>& arguments, const std::string& logPath) {
    pid = ::fork();
    if (pid != 0) return;
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    int line = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (line < 0 || log < 0) ::_exit(126);
    ::dup2(line, 0);
    ::dup2(line, 1);
    ::dup2(log, 2);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ~CChildProcess() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Runs on the test thread: true once the child has exited (status in exitStatus).
  bool Exited() {
    if (exited || pid <= 0) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited;
  }
  bool Started() const { return pid > 0; }
  int exitStatus = -1;

 private:
  pid_t pid = -1;
  bool exited = false;
};

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

inline void WriteBytes(const std::filesystem::path& path, const Bytes& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch directory with "out" (files to send) and "in" (where they arrive), removed at the
// end.
class CScratch {
 public:
  explicit CScratch(const std::string& label) {
    root = std::filesystem::temp_directory_path() /
           ("ymodem-line-" + label + "-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(root / "out");
    std::filesystem::create_directories(root / "in");
  }
  ~CScratch() { std::filesystem::remove_all(root); }
  std::filesystem::path Out() const { return root / "out"; }
  std::filesystem::path In() const { return root / "in"; }
  std::filesystem::path root;
};

// The batch that every line test moves: awkward sizes around the block length and a large
// random file.
struct CBatch {
  CBatch(const std::filesystem::path& directory, const std::vector<std::size_t>& sizes,
         unsigned seed) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      names.push_back("F" + std::to_string(i) + ".BIN");
      contents.push_back(RandomBytes(sizes[i], seed + static_cast<unsigned>(i)));
      paths.push_back((directory / names.back()).string());
      WriteBytes(paths.back(), contents.back());
    }
  }
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<Bytes> contents;
};

inline const std::vector<std::size_t>& StandardSizes() {
  static const std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, 200000};
  return sizes;
}

}  // namespace pelmora::testing
