// Which device each port number 1 ... 32 opens. Windows: COMn (\\.\COMn above 9); POSIX:
// /dev/ttyS(n-1). A host may point any number at another device (the CLI's --device does).
//
// Threads: SetDevice runs on the host's thread between transfers; DeviceFor on any thread (the
// worker's Open), never while SetDevice runs.
#pragma once

#include <array>
#include <string>

namespace pelmora {

class CPortMap {
 public:
  static constexpr int FIRST_PORT = 1;
  static constexpr int LAST_PORT = 32;

  static std::string DefaultDevice(int portNumber);
  // Empty for a number outside 1 ... 32.
  std::string DeviceFor(int portNumber) const;
  // False (and nothing changes) for a number outside 1 ... 32. An empty device restores the
  // default.
  bool SetDevice(int portNumber, const std::string& device);

 private:
  std::array<std::string, LAST_PORT> devices{};
};

}  // namespace pelmora
