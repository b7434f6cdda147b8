// CPtyEndpoint: a scripted peer's end of a line, a pseudo-terminal (or any tty) in raw mode.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmora::testing {

class CPtyEndpoint {
 public:
  CPtyEndpoint() = default;
  ~CPtyEndpoint();
  CPtyEndpoint(const CPtyEndpoint&) = delete;
  CPtyEndpoint& operator=(const CPtyEndpoint&) = delete;

  // Runs on the calling thread. Opens the device without waiting and makes it raw.
  bool Open(const std::string& path);
  // Runs on the calling thread. Writes everything, waiting while the device is full; stops at
  // an error.
  void Write(const std::uint8_t* data, std::size_t count);
  // Runs on the calling thread. Waits up to `wait` for bytes, then takes all that are there.
  std::string Read(std::chrono::milliseconds wait);

 private:
  int fd = -1;
};

}  // namespace pelmora::testing

#endif  // _WIN32
