// CSerialDevice: the few operations the serial channel needs from the operating system. One
// object per open port: Open() creates the port's wake-up events, the event thread waits on
// them, and the channel destroys the object only once no thread uses it any more.
//
// Threads: the opening thread (the worker) runs SetHardwareFlow, Open and Configure; the event
// thread runs Wait, Read and Write, and Close (or the owner does, once no event thread runs);
// Purge runs on either. WriteFromAnyThread, the signals and GetLastOsError run on any thread.
// A backend's event-thread state needs no lock: only that thread touches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

// What woke the event thread; several may be true at once.
struct CDeviceWait {
  bool shutdown = false;      // SignalShutdown() was called
  bool input = false;         // bytes (or a line condition worth a look) are waiting
  bool lineEvent = false;     // another comm event of the mask (a CTS change on Windows)
  bool writable = false;      // the driver takes more output (or a write completed)
  bool writeRequest = false;  // SignalWrite() was called; consumed by this wait
  // The line is gone (hung up, removed, failed). Reported once, together with input when
  // bytes may still be there to drain; from then on the port is left out of every wait.
  bool lineLost = false;
};

// What the event thread tells a wait about the owner's reader: the bytes it still waits for
// (0: it takes any byte at once), or this when it has not said.
constexpr std::int64_t BYTES_AWAITED_UNKNOWN = -1;

class CSerialDevice {
 public:
  virtual ~CSerialDevice() = default;

  // Opens the device exclusively and creates the wake-up events. False (and nothing left open) when
  // either fails.
  virtual bool Open(const std::string& path) = 0;
  // mode: "baud=9600 parity=N data=8 stop=1". Applies the line settings, with CTS/RTS handshake
  // unless SetHardwareFlow(false), and watches the events of eventMask.
  virtual bool Configure(const std::string& mode, std::uint32_t eventMask) = 0;
  // Discards both directions' pending bytes.
  virtual bool Purge() = 0;
  // Runs on the opening thread: Purge, but the input the driver held is read out into pending
  // (the last bytes of it, when there was much) rather than dropped unseen. This default hands
  // nothing back.
  virtual bool PurgeTakingInput(std::vector<std::uint8_t>& pending) {
    pending.clear();
    return Purge();
  }

  // Blocks until something in CDeviceWait happens; wantWritable also wakes it when the driver can
  // take more output. bytesAwaited (or BYTES_AWAITED_UNKNOWN): what the owner's reader still waits
  // for, which a backend may use to gather input for a while after a read (see ReceiveGatherTime)
  // instead of reporting every piece the driver hands over.
  virtual CDeviceWait Wait(bool wantWritable, std::int64_t bytesAwaited) = 0;
  // Reads what the driver holds, up to size bytes, without waiting for more: the count read, 0 when
  // nothing is there, -1 on a failure.
  virtual int Read(std::uint8_t* buffer, int size) = 0;
  // Hands as many bytes to the driver as it takes now: the count taken (the rest stays with the
  // caller), -1 on a failure.
  virtual int Write(const std::uint8_t* data, int count) = 0;
  // While the port is open (the channel keeps it from closing meanwhile): hands the driver as many
  // bytes as it takes now, without touching what the event thread keeps of the port's state: the
  // count taken, -1 on a failure or where the backend writes on its event thread only (this
  // default).
  virtual int WriteFromAnyThread(const std::uint8_t* data, int count) {
    static_cast<void>(data);
    static_cast<void>(count);
    return -1;
  }
  // Closes the port. The wake-up events stay until the object is destroyed, so a late signal is
  // harmless.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  virtual void SignalShutdown() = 0;
  virtual void SignalWrite() = 0;

  // Before Configure: whether it asks for CTS/RTS handshake (on unless turned off).
  void SetHardwareFlow(bool on) { hardwareFlow = on; }
  // The system's error number (errno, GetLastError) of the last failed open, configuration, read or
  // write; 0 when the failure had none (settings read back wrong).
  int GetLastOsError() const { return lastOsError.load(); }

 protected:
  bool hardwareFlow = true;
  std::atomic<int> lastOsError{0};
};

// The backend of this platform (serial/posix or serial/win32).
std::unique_ptr<CSerialDevice> CreateSerialDevice();

}  // namespace pelmora
