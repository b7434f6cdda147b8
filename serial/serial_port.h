// CSerialPort: the system's only access to the serial line.
//
// Open() opens and configures one port; StartEventThread() starts the event thread, which
// moves every received byte into the receive store, writes out whatever QueueSend() queued,
// and after each drain *sends* WM_BYTES_ARRIVED (wParam 1, lParam 0) to the owner window and
// waits until it has been handled. StopEventThread() ends the thread, which closes the port.
// A thread that owns the owner window keeps handling sent messages while it waits here.
//
// Locks: portLock before receiveLock. QueueSend takes only portLock, TakeReceived only
// receiveLock. No lock is held while the notification is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_window.h"
#include "serial/port_map.h"

namespace pelmora {

constexpr std::uint32_t WM_BYTES_ARRIVED = platform::WM_USER + 11;  // 0x040B

constexpr std::uint32_t EV_RXCHAR = 0x0001;
constexpr std::uint32_t EV_CTS = 0x0008;

class CSerialDevice;  // the platform backend: serial/posix or serial/win32

class CSerialPort {
 public:
  CSerialPort();
  virtual ~CSerialPort();  // Release()
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Runs on the host's thread, between transfers.
  void SetOwnerWindow(platform::WindowHandle window);
  CPortMap& PortMap() { return portMap; }

  // Runs on the worker thread. parity: 'N', 'O', 'E', 'M' or 'S'; stopBits: 0 one, 1 one and
  // a half, 2 two. Stops a running event thread first. False when the port cannot be opened
  // or configured; no handle is left open then.
  bool Open(int portNumber, int baudRate, char parity, int dataBits, int stopBits,
            std::uint32_t eventMask, int transmitSize, int receiveSize);
  bool StartEventThread();
  // Returns once the event thread has ended and the port is closed; at once when none runs.
  bool StopEventThread();
  // Any thread. Appends count bytes for transmission; count <= 0 does nothing.
  void QueueSend(const std::uint8_t* data, int count);
  // Any thread. All bytes held, in arrival order; the store becomes empty.
  std::vector<std::uint8_t> TakeReceived();
  void Release();

  bool IsRunning() const { return running.load(); }

  // "baud=9600 parity=N data=8 stop=1": the Win32 device-control syntax.
  static std::string BuildModeString(int baudRate, char parity, int dataBits, int stopBits);

 private:
  // (the serial channel's helper decides the rest)
  std::atomic<platform::WindowHandle> ownerWindow{0};
  std::atomic<bool> running{false};
  CPortMap portMap;
};

}  // namespace pelmora
