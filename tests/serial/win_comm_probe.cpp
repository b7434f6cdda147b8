/*
 * Queries the serial driver through handles of its own: each device probe opens the port, asks one
 * question and closes it before returning, so nothing is kept between calls.
 */
#include "tests/serial/win_comm_probe.h"

#include <windows.h>

namespace pelmora::testing {

std::uint32_t ProbeCommEventWait(const std::string& device, std::uint32_t mask) {
  HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) return ~0u;
  std::uint32_t result = ~0u;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event && SetCommMask(port, mask)) {
    OVERLAPPED wait{};
    wait.hEvent = event;
    DWORD fired = 0;
    if (WaitCommEvent(port, &fired, &wait)) {
      result = 0;
    } else {
      const DWORD error = GetLastError();
      result = error == ERROR_IO_PENDING ? 0 : error;
    }
    // Clearing the mask completes a pending wait, and the cancel covers whatever remains. The
    // blocking result call then makes sure the driver has finished with wait and its event before
    // they go away; a refused wait has nothing to collect.
    SetCommMask(port, 0);
    CancelIoEx(port, nullptr);
    DWORD ignored = 0;
    if (result == 0) GetOverlappedResult(port, &wait, &ignored, TRUE);
  }
  if (event) CloseHandle(event);
  CloseHandle(port);
  return result;
}

std::uint32_t ReadCommRate(const std::string& device) {
  HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) return 0;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const std::uint32_t rate = GetCommState(port, &dcb) ? dcb.BaudRate : 0;
  CloseHandle(port);
  return rate;
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function, Windows' own does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pelmora::testing
