/*
 * Reads and writes a terminal device through one non-blocking descriptor, using poll wherever it
 * has to wait. Until a device is open, writes do nothing and reads return an empty string.
 */
#include "testing/pty_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pelmora::testing {

CPtyEndpoint::~CPtyEndpoint() {
  if (fd >= 0) ::close(fd);
}

bool CPtyEndpoint::Open(const std::string& path) {
  // Write and Read rely on O_NONBLOCK: a full or drained device gives EAGAIN instead of blocking
  // the caller.
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0) {
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
  }
  return true;
}

void CPtyEndpoint::Write(const std::uint8_t* data, std::size_t count) {
  std::size_t done = 0;
  while (fd >= 0 && done < count) {
    const ssize_t written = ::write(fd, data + done, count - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, 10);
    }
  }
}

std::string CPtyEndpoint::Read(std::chrono::milliseconds wait) {
  std::string bytes;
  if (fd < 0) return bytes;
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return bytes;
  char chunk[4096];
  for (;;) {
    // Drains chunk by chunk until EAGAIN, end of file or an error, so the result can exceed 4096
    // bytes.
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return bytes;
}

}  // namespace pelmora::testing
