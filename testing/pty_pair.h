// CPtyPair: a pseudo-terminal pair for the control suites. The control opens the slave (by
// `path`); the test reads and writes the master, which does not block.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace pelmora::testing {

class CPtyPair {
 public:
  // Runs on the test's thread.
  CPtyPair() {
    int slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      path = name;
      close(slave);
      fcntl(master, F_SETFL, O_NONBLOCK);
    }
  }
  ~CPtyPair() {
    if (master >= 0) close(master);
  }
  CPtyPair(const CPtyPair&) = delete;
  CPtyPair& operator=(const CPtyPair&) = delete;
  // Runs on the test's thread: everything the control has written so far.
  std::string Drain() {
    std::string bytes;
    char chunk[512];
    for (;;) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) return bytes;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int master = -1;
  std::string path;
};

}  // namespace pelmora::testing
