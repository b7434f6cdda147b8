// Probes of what the Windows serial driver itself does, kept apart from serial/serial_port.h,
// whose EV_* constants clash with <windows.h>'s macros.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::testing {

// Opens the device for overlapped I/O, sets the comm mask and starts one WaitCommEvent:
// 0 when the wait was accepted (pending or completed), else the error code it failed with;
// ~0u when the device cannot be opened or the mask is refused.
std::uint32_t ProbeCommEventWait(const std::string& device, std::uint32_t mask);

// The rate the driver reports for the device (a second open, which Wine allows); 0 when the
// device cannot be opened or read.
std::uint32_t ReadCommRate(const std::string& device);

// True when the program runs under Wine.
bool RunningUnderWine();

}  // namespace pelmora::testing
