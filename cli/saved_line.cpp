/*
 * Reads a terminal's settings and later writes them back, each time through its own short-lived
 * descriptor.
 */
#include "cli/saved_line.h"

#include <fcntl.h>
#include <unistd.h>

namespace pelmora::cli {

namespace {
// RAII for the short opens of the device.
class CDeviceFd {
 public:
  // O_NONBLOCK keeps the open from waiting for carrier.
  explicit CDeviceFd(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~CDeviceFd() {
    if (fd >= 0) ::close(fd);
  }
  CDeviceFd(const CDeviceFd&) = delete;
  CDeviceFd& operator=(const CDeviceFd&) = delete;
  int Get() const { return fd; }

 private:
  int fd;
};
}  // namespace

void CSavedLine::Save(const std::string& path) {
  CDeviceFd fd(path);
  if (fd.Get() < 0 || ::tcgetattr(fd.Get(), &settings) != 0) return;
  // Reached only after a successful read; until then both restores do nothing.
  device = path;
  saved = true;
}

void CSavedLine::Restore() {
  if (!saved) return;
  // The destructor's later call then writes nothing.
  saved = false;
  RestoreAtOnce();
}

void CSavedLine::RestoreAtOnce() const {
  if (device.empty()) return;  // nothing was saved
  CDeviceFd fd(device);
  if (fd.Get() >= 0) ::tcsetattr(fd.Get(), TCSANOW, &settings);
}

}  // namespace pelmora::cli
