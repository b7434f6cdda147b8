#include "serial/port_map.h"

namespace pelmora {

namespace {
bool InRange(int portNumber) {
  return portNumber >= CPortMap::FIRST_PORT && portNumber <= CPortMap::LAST_PORT;
}
}  // namespace

std::string CPortMap::DefaultDevice(int portNumber) {
  if (!InRange(portNumber)) return {};
  const std::string number = std::to_string(portNumber);
#ifdef _WIN32
  // The plain name reaches COM1 ... COM9 only; higher numbers need the device namespace.
  return portNumber <= 9 ? "COM" + number : "\\\\.\\COM" + number;
#else
  return "/dev/ttyS" + std::to_string(portNumber - 1);
#endif
}

std::string CPortMap::DeviceFor(int portNumber) const {
  if (!InRange(portNumber)) return {};
  const std::string& chosen = devices[static_cast<std::size_t>(portNumber - FIRST_PORT)];
  return chosen.empty() ? DefaultDevice(portNumber) : chosen;
}

bool CPortMap::SetDevice(int portNumber, const std::string& device) {
  if (!InRange(portNumber)) return false;
  devices[static_cast<std::size_t>(portNumber - FIRST_PORT)] = device;
  return true;
}

}  // namespace pelmora
