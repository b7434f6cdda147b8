// CSavedLine: a terminal's settings as they were before pelmora configured it, put back when
// the command ends, so the device is left as it was found.
//
// Threads: Save and Restore run on the main thread. RestoreAtOnce may run on any thread and in
// a signal handler (it calls only open, tcsetattr and close and changes nothing of the object),
// for a process that ends at once; Save must have returned before it can be called.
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

  // Before the transfer: reads the settings of device (a terminal that CheckDevice accepted).
  void Save(const std::string& device);
  // Once the port is closed: writes them back (once).
  void Restore();
  // Writes them back while the port may still be open, for a process about to end.
  void RestoreAtOnce() const;

 private:
  std::string device;
  struct termios settings {};
  bool saved = false;
};

}  // namespace pelmora::cli
