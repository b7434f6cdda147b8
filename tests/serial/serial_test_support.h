// Test support for the serial channel on POSIX: a raw pseudo-terminal pair whose slave the
// channel opens as its port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/serial/channel_test_support.h"

namespace pelmora::testing {

// The far end of the line: the master of a pseudo-terminal; the channel opens the slave.
class CPtyPeer {
 public:
  CPtyPeer() {
    struct termios raw {};
    cfmakeraw(&raw);
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return;
    char name[128] = {};
    ::ptsname_r(master, name, sizeof name);
    path = name;
    // Keep a slave descriptor so that the channel's close does not hang up the master.
    heldSlave = slave;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~CPtyPeer() {
    if (master >= 0) ::close(master);
    if (heldSlave >= 0) ::close(heldSlave);
  }
  CPtyPeer(const CPtyPeer&) = delete;
  CPtyPeer& operator=(const CPtyPeer&) = delete;

  bool Ok() const { return master >= 0; }
  // Hangs the line up: the channel's end then reports a hangup on every look.
  void HangUp() {
    if (master >= 0) ::close(master);
    if (heldSlave >= 0) ::close(heldSlave);
    master = heldSlave = -1;
  }
  const std::string& Path() const { return path; }
  int Master() const { return master; }

  // Runs on the test thread. Writes everything, waiting while the line is full.
  bool Write(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit) {
    std::size_t done = 0;
    const auto end = Clock::now() + limit;
    while (done < bytes.size() && Clock::now() < end) {
      const ssize_t put = ::write(master, bytes.data() + done, bytes.size() - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
      } else {
        struct pollfd p = {master, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    return done == bytes.size();
  }

  // Runs on the test thread. Reads until count bytes came or the limit passed.
  std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> got;
    const auto end = Clock::now() + limit;
    std::uint8_t chunk[4096];
    while (got.size() < count && Clock::now() < end) {
      const ssize_t n = ::read(master, chunk, std::min(sizeof chunk, count - got.size()));
      if (n > 0) {
        got.insert(got.end(), chunk, chunk + n);
      } else {
        struct pollfd p = {master, POLLIN, 0};
        ::poll(&p, 1, 10);
      }
    }
    return got;
  }

 private:
  int master = -1;
  int heldSlave = -1;
  std::string path;
};

}  // namespace pelmora::testing
