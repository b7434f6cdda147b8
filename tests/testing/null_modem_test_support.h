// Test support for the null-modem: one end of the cable opened the way a program opens it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmora::testing {

using Clock = std::chrono::steady_clock;

// Opens one device of the null-modem as a raw, non-blocking terminal and moves bytes through it
// within time limits. Write and Read try at once, and poll briefly when nothing moves, until they
// are done or out of time. The object owns its descriptor and cannot be copied, so it is closed
// once. Check Ok after construction, as a failed open is reported only there.
class CCableEnd {
 public:
  explicit CCableEnd(const std::string& path) {
    // Non-blocking mode lets the loops below keep their time limits, and O_NOCTTY keeps the device
    // from becoming the controlling terminal.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct termios raw {};
    ::tcgetattr(fd, &raw);
    // Without raw mode the terminal layer could echo bytes, translate line ends or act on control
    // characters, and binary data would not survive.
    cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  ~CCableEnd() { Close(); }
  CCableEnd(const CCableEnd&) = delete;
  CCableEnd& operator=(const CCableEnd&) = delete;

  bool Ok() const { return fd >= 0; }
  // The rate the program at this end sets its terminal to (B9600, B57600, ...).
  bool SetRate(speed_t rate) {
    struct termios line {};
    // The current settings are read first so that only the rates change and raw mode stays.
    return ::tcgetattr(fd, &line) == 0 && ::cfsetspeed(&line, rate) == 0 &&
           ::tcsetattr(fd, TCSANOW, &line) == 0;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool Write(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit) {
    std::size_t done = 0;
    const auto end = Clock::now() + limit;
    while (done < bytes.size() && Clock::now() < end) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
      } else {
        struct pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    return done == bytes.size();
  }

  // Reads until count bytes came, or nothing came for `quiet`, or the limit passed.
  std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds quiet = std::chrono::hours(1)) {
    std::vector<std::uint8_t> got;
    const auto end = Clock::now() + limit;
    auto last = Clock::now();
    std::uint8_t chunk[4096];
    while (got.size() < count && Clock::now() < end && Clock::now() - last < quiet) {
      // Never takes more than was asked for; any surplus stays for the next Read.
      const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - got.size()));
      if (n > 0) {
        got.insert(got.end(), chunk, chunk + n);
        last = Clock::now();
      } else {
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 5);
      }
    }
    return got;
  }

 private:
  int fd = -1;
};

inline std::vector<std::uint8_t> Pattern(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(count);
  // Adding 1 keeps seed 0 from starting the xorshift at zero, where it would stay. The same seed
  // gives the same bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

}  // namespace pelmora::testing
