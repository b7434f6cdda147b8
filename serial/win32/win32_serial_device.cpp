// The Win32 serial backend: a COM device opened for overlapped I/O, an event thread that waits
// in WaitForMultipleObjects on the shutdown event, the pending WaitCommEvent, the write
// request and the completion of the write in progress. The comm-event wait, the reads and the
// writes each have an OVERLAPPED record of their own, so none disturbs another.
#include <windows.h>

#include <algorithm>
#include <vector>

// Not serial/serial_port.h: its EV_* constants have the values of <windows.h>'s macros of the
// same names, which this file uses.
#include "serial/serial_device.h"

namespace pelmora {

namespace {
constexpr DWORD READ_INTERVAL_TIMEOUT_MS = 100;
constexpr DWORD READ_TOTAL_MULTIPLIER_MS = 100;
constexpr DWORD READ_TOTAL_CONSTANT_MS = 500;
constexpr DWORD WRITE_TOTAL_MULTIPLIER_MS = 100;
constexpr DWORD WRITE_TOTAL_CONSTANT_MS = 500;
constexpr DWORD PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// Only for a driver that refuses every comm-event wait: the input is looked at this often.
constexpr DWORD FALLBACK_POLL_MS = 10;
constexpr int MAX_EMPTY_COMPLETIONS = 16;

// RAII for one handle (events and the port).
class CHandle {
 public:
  CHandle() = default;
  ~CHandle() { Reset(); }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  HANDLE Get() const { return handle; }
  bool Valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE other = nullptr) {
    if (Valid()) CloseHandle(handle);
    handle = other;
  }

 private:
  HANDLE handle = nullptr;
};

HANDLE NewManualResetEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

class CWin32SerialDevice final : public CSerialDevice {
 public:
  ~CWin32SerialDevice() override { Close(); }

  // Runs on the opening thread.
  bool Open(const std::string& path) override {
    shutdownEvent.Reset(NewManualResetEvent());
    writeEvent.Reset(NewManualResetEvent());
    commEvent.Reset(NewManualResetEvent());
    readEvent.Reset(NewManualResetEvent());
    writeDoneEvent.Reset(NewManualResetEvent());
    if (!shutdownEvent.Valid() || !writeEvent.Valid() || !commEvent.Valid() || !readEvent.Valid() ||
        !writeDoneEvent.Valid()) {
      return false;
    }
    // No sharing: share mode 0.
    port.Reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr));
    if (!port.Valid()) {
      port.Reset();
      return false;
    }
    return true;
  }

  // Runs on the opening thread.
  bool Configure(const std::string& mode, std::uint32_t eventMask) override {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
    timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_MULTIPLIER_MS;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_CONSTANT_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_MULTIPLIER_MS;
    timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_CONSTANT_MS;
    if (!SetCommTimeouts(port.Get(), &timeouts)) return false;
    activeMask = eventMask;
    if (!SetCommMask(port.Get(), activeMask)) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port.Get(), &dcb)) return false;
    if (!BuildCommDCBA(mode.c_str(), &dcb)) return false;
    // The handshake goes in after BuildCommDCB, which may clear flow control it was not told
    // about: CTS output flow control and RTS handshake, unless the host turned them off.
    dcb.fOutxCtsFlow = hardwareFlow ? TRUE : FALSE;
    dcb.fRtsControl = hardwareFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return SetCommState(port.Get(), &dcb) != FALSE;
  }

  // Runs on the opening thread or the event thread.
  bool Purge() override { return port.Valid() && PurgeComm(port.Get(), PURGE_ALL); }

  // Runs on the event thread.
  CDeviceWait Wait(bool /*wantWritable: a write in progress always wakes the thread*/) override {
    CDeviceWait woke;
    if (!waitPending && !waitRefused && StartCommWait(woke)) return woke;

    HANDLE handles[4];
    enum Kind { SHUTDOWN, COMM, WRITE_REQUEST, WRITE_DONE };
    Kind kinds[4];
    DWORD count = 0;
    const auto add = [&](HANDLE h, Kind k) {
      handles[count] = h;
      kinds[count++] = k;
    };
    add(shutdownEvent.Get(), SHUTDOWN);  // the lowest index wins when several are set
    if (waitPending) add(commEvent.Get(), COMM);
    add(writeEvent.Get(), WRITE_REQUEST);
    if (writePending) add(writeDoneEvent.Get(), WRITE_DONE);
    const DWORD timeout = waitRefused ? FALLBACK_POLL_MS : INFINITE;
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (result == WAIT_TIMEOUT) {
      woke.input = InputQueued() > 0;
      return woke;
    }
    if (result >= WAIT_OBJECT_0 + count) return woke;
    switch (kinds[result - WAIT_OBJECT_0]) {
      case SHUTDOWN:
        woke.shutdown = true;
        break;
      case COMM:
        FinishCommWait(woke);
        break;
      case WRITE_REQUEST:
        ResetEvent(writeEvent.Get());
        woke.writeRequest = true;
        break;
      case WRITE_DONE:
        FinishWrite(woke);
        break;
    }
    return woke;
  }

  // Runs on the event thread.
  int Read(std::uint8_t* buffer, int size) override {
    const DWORD queued = InputQueued();
    if (queued == 0) return 0;
    const DWORD wanted = std::min<DWORD>(queued, static_cast<DWORD>(size));
    OVERLAPPED read{};
    read.hEvent = readEvent.Get();
    DWORD got = 0;
    if (!ReadFile(port.Get(), buffer, wanted, &got, &read)) {
      if (GetLastError() != ERROR_IO_PENDING) return -1;
      // The bytes are already there: this completes at once, or at the read timeouts.
      if (!GetOverlappedResult(port.Get(), &read, &got, TRUE)) return -1;
    }
    return static_cast<int>(got);
  }

  // Runs on the event thread. Takes all the bytes into its own area and writes them out in
  // the background; while that write is in progress it takes nothing. Bytes of an earlier
  // write that the driver refused go out first.
  int Write(const std::uint8_t* data, int count) override {
    if (writePending) return 0;
    if (!writeData.empty()) {
      writeData.erase(writeData.begin(), writeData.begin() + static_cast<long>(writeDone));
      writeDone = 0;
      if (!StartWrite()) return -1;  // the old bytes stay; the new ones stay with the caller
      return 0;
    }
    writeData.assign(data, data + count);
    writeDone = 0;
    if (!StartWrite()) {
      writeData.clear();
      return -1;
    }
    return count;
  }

  // Runs on the event thread, or on the owner once no thread runs.
  void Close() override {
    if (!port.Valid()) return;
    SetCommMask(port.Get(), 0);  // ends a pending comm-event wait
    CancelIoEx(port.Get(), nullptr);
    DWORD ignored = 0;
    // The driver writes into these records until the operations have really ended.
    if (waitPending) GetOverlappedResult(port.Get(), &waitOverlapped, &ignored, TRUE);
    if (writePending && !writeRestart) {
      GetOverlappedResult(port.Get(), &writeOverlapped, &ignored, TRUE);
    }
    waitPending = writePending = writeRestart = false;
    port.Reset();
  }

  bool IsOpen() const override { return port.Valid(); }

  // Any thread.
  void SignalShutdown() override { SetEvent(shutdownEvent.Get()); }
  void SignalWrite() override { SetEvent(writeEvent.Get()); }

 private:
  DWORD InputQueued() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port.Get(), &errors, &status)) return 0;
    return status.cbInQue;
  }

  // Starts a comm-event wait. True when it ended at once and `woke` says what it saw.
  bool StartCommWait(CDeviceWait& woke) {
    for (int emptyCompletions = 0;;) {
      firedEvents = 0;
      waitOverlapped = OVERLAPPED{};
      waitOverlapped.hEvent = commEvent.Get();
      if (WaitCommEvent(port.Get(), &firedEvents, &waitOverlapped)) {
        ReportEvents(firedEvents, woke);
        if (woke.input || woke.lineEvent) return true;
        // Ended at once with nothing to do: wait again, but do not spin on a driver that
        // never waits.
        if (++emptyCompletions < MAX_EMPTY_COMPLETIONS) continue;
        waitRefused = true;
        return false;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        waitPending = true;
        return false;
      }
      // Refused at once. Some drivers (Wine's on a pseudo-terminal) refuse a mask with EV_CTS:
      // the wait would never see a byte. Wait without it; a CTS change brings no byte, so
      // no data is missed. A driver that refuses even that is looked at every few ms.
      if ((activeMask & EV_CTS) != 0 && SetCommMask(port.Get(), activeMask & ~EV_CTS)) {
        activeMask &= ~EV_CTS;
        continue;
      }
      waitRefused = true;
      return false;
    }
  }

  void FinishCommWait(CDeviceWait& woke) {
    DWORD ignored = 0;
    waitPending = false;
    const bool ok = GetOverlappedResult(port.Get(), &waitOverlapped, &ignored, FALSE) != FALSE;
    ResetEvent(commEvent.Get());
    if (ok) {
      ReportEvents(firedEvents, woke);
    } else {
      woke.input = InputQueued() > 0;
    }
  }

  void ReportEvents(DWORD fired, CDeviceWait& woke) {
    woke.input = (fired & EV_RXCHAR) != 0 || InputQueued() > 0;
    woke.lineEvent = (fired & ~static_cast<DWORD>(EV_RXCHAR)) != 0;
  }

  // Issues the write of what remains of writeData. False when the driver refuses it.
  bool StartWrite() {
    writeOverlapped = OVERLAPPED{};
    writeOverlapped.hEvent = writeDoneEvent.Get();
    const DWORD remaining = static_cast<DWORD>(writeData.size() - writeDone);
    DWORD written = 0;
    if (WriteFile(port.Get(), writeData.data() + writeDone, remaining, &written,
                  &writeOverlapped)) {
      writeDone += written;
      // Done at once. What the write timeouts cut short is written again on the next pass of
      // the event thread, which sees the shutdown in between.
      writePending = true;
      writeRestart = true;
      SetEvent(writeDoneEvent.Get());
      return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) return false;
    writePending = true;
    writeRestart = false;
    return true;
  }

  void FinishWrite(CDeviceWait& woke) {
    if (!writeRestart) {
      DWORD written = 0;
      if (GetOverlappedResult(port.Get(), &writeOverlapped, &written, FALSE)) {
        writeDone += written;
      }
    }
    ResetEvent(writeDoneEvent.Get());
    writePending = writeRestart = false;
    if (writeDone < writeData.size() && StartWrite()) return;
    // All out, or the rest refused by the driver and kept for the next write.
    if (writeDone >= writeData.size()) {
      writeData.clear();
      writeDone = 0;
    }
    woke.writable = true;
  }

  CHandle port;
  CHandle shutdownEvent, writeEvent, commEvent, readEvent, writeDoneEvent;
  OVERLAPPED waitOverlapped{};
  OVERLAPPED writeOverlapped{};
  DWORD firedEvents = 0;  // written by the driver when the comm-event wait ends
  DWORD activeMask = 0;
  bool waitPending = false;
  bool waitRefused = false;
  bool writePending = false;
  bool writeRestart = false;  // the last write ended at once; writeDoneEvent was set by hand
  std::vector<std::uint8_t> writeData;
  std::size_t writeDone = 0;
};
}  // namespace

std::unique_ptr<CSerialDevice> CreateSerialDevice() {
  return std::make_unique<CWin32SerialDevice>();
}

}  // namespace pelmora
