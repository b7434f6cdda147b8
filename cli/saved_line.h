// CSavedLine: a terminal's settings as they were before pelmora configured it, put back when
// the command ends, so the device is left as it was found.
#pragma once

#include <termios.h>

#include <string>

namespace pelmora::cli {

class CSavedLine {
 public:
  CSavedLine() = default;
  ~CSavedLine() { Restore(); }
  CSavedLine(const CSavedLine&) = delete;
  CSavedLine& operator=(const CSavedLine&) = delete;

  // Runs on the main thread, before the transfer: reads the settings of device (a terminal
  // that CheckDevice accepted).
  void Save(const std::string& device);
  // Runs on the main thread, once the port is closed: writes them back (once).
  void Restore();

 private:
  std::string device;
  struct termios settings {};
  bool saved = false;
};

}  // namespace pelmora::cli
