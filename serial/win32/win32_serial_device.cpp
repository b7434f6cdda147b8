// The Win32 serial backend: a COM device opened for overlapped I/O, an event thread that waits
// in WaitForMultipleObjects on the shutdown event, the pending WaitCommEvent, the write
// request and the completion of the write in progress. The comm-event wait, the reads and the
// writes each have an OVERLAPPED record of their own, so none disturbs another. Its functions
// run on the threads CSerialDevice names.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/thread_checker.h"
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
// A driver whose comm-event waits fail (Wine's on a pseudo-terminal cancels every pending one
// within a few ms) is not asked again at once: the input is looked at, and the wait tried
// again, this long after the failure; briefly while bytes flow, rarely on an idle line.
constexpr DWORD BACKOFF_ACTIVE_MS = 10;
constexpr DWORD BACKOFF_IDLE_MS = 200;
constexpr DWORD ACTIVE_WINDOW_MS = 2000;  // input this recent makes the line active
constexpr int MAX_EMPTY_COMPLETIONS = 16;
// A read-back rate may differ this much from the rate asked for (a divisor's rounding).
constexpr DWORD RATE_TOLERANCE_PERCENT = 3;

// Errors by which a port says it is gone: removed, failed, or (Wine) its terminal hung up.
bool IsLineGone(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BROKEN_PIPE:
      return true;
    default:
      return false;
  }
}

// True under Wine (its ntdll exports wine_get_version).
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the port runs with the settings asked for, as GetCommState reads them back.
// Under Wine a pseudo-terminal stands in for the port; it has no character framing and
// always reads back eight data bits without parity, so there the framing is checked only when
// it reads back as something else. Rate, stop bits and CTS flow control are always checked.
bool TookSettings(const DCB& wanted, const DCB& actual) {
  const DWORD difference = wanted.BaudRate > actual.BaudRate ? wanted.BaudRate - actual.BaudRate
                                                             : actual.BaudRate - wanted.BaudRate;
  if (difference * 100 > wanted.BaudRate * RATE_TOLERANCE_PERCENT) return false;
  const bool framing = wanted.ByteSize == actual.ByteSize && wanted.Parity == actual.Parity;
  const bool unframed = actual.ByteSize == 8 && actual.Parity == NOPARITY && RunningUnderWine();
  if (!framing && !unframed) return false;
  // One and a half stop bits read back as two from a driver that sends two instead.
  const bool stop = wanted.StopBits == actual.StopBits ||
                    (wanted.StopBits == ONE5STOPBITS && actual.StopBits == TWOSTOPBITS);
  // Wine keeps the handshake in the terminal's one CTS/RTS flag, which it reads back as CTS
  // output flow control with RTS merely on: the CTS half is what it can report.
  if (!wanted.fOutxCtsFlow) return stop && !actual.fOutxCtsFlow;
  const bool rts = actual.fRtsControl == RTS_CONTROL_HANDSHAKE || RunningUnderWine();
  return stop && actual.fOutxCtsFlow && rts;
}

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
      lastOsError = static_cast<int>(GetLastError());
      port.Reset();
      return false;
    }
    lastOsError = 0;
    return true;
  }

  bool Configure(const std::string& mode, std::uint32_t eventMask) override {
    lastOsError = 0;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
    timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_MULTIPLIER_MS;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_CONSTANT_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_MULTIPLIER_MS;
    timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_CONSTANT_MS;
    if (!SetCommTimeouts(port.Get(), &timeouts)) return Refused();
    activeMask = eventMask;
    if (!SetCommMask(port.Get(), activeMask)) return Refused();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port.Get(), &dcb)) return Refused();
    if (!BuildCommDCBA(mode.c_str(), &dcb)) return Refused();
    // The handshake goes in after BuildCommDCB, which may clear flow control it was not told
    // about: CTS output flow control and RTS handshake, unless the host turned them off.
    dcb.fOutxCtsFlow = hardwareFlow ? TRUE : FALSE;
    dcb.fRtsControl = hardwareFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    if (!SetCommState(port.Get(), &dcb)) return Refused();
    // A driver may take settings it cannot run without a word: read them back.
    DCB applied{};
    applied.DCBlength = sizeof applied;
    if (!GetCommState(port.Get(), &applied)) return Refused();
    return TookSettings(dcb, applied);
  }

  bool Purge() override { return port.Valid() && PurgeComm(port.Get(), PURGE_ALL); }

  // Every comm event is reported as it comes (no gathering here).
  CDeviceWait Wait(bool /*wantWritable: a write in progress always wakes the thread*/,
                   std::int64_t /*bytesAwaited*/) override {
    PELMORA_ASSERT_ON_THREAD(eventThread);
    CDeviceWait woke;
    if (lost) {
      if (!lostReported) {
        lostReported = true;
        woke.lineLost = true;
        woke.input = true;  // what the driver still holds is drained first
        return woke;
      }
    } else if (!waitPending && !backingOff && StartCommWait(woke)) {
      return woke;
    }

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
    // A lost line is left alone: the thread sleeps until a shutdown or write request.
    const DWORD timeout = (backingOff && !lost) ? BackoffMs() : INFINITE;
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (result == WAIT_TIMEOUT) {
      backingOff = false;  // the comm-event wait is tried again on the next call
      woke.input = InputQueued() > 0;
      NoteLoss(woke);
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
    NoteLoss(woke);
    return woke;
  }

  int Read(std::uint8_t* buffer, int size) override {
    PELMORA_ASSERT_ON_THREAD(eventThread);
    if (lost) return -1;
    const DWORD queued = InputQueued();
    if (queued == 0) return 0;
    const DWORD wanted = std::min<DWORD>(queued, static_cast<DWORD>(size));
    OVERLAPPED read{};
    read.hEvent = readEvent.Get();
    DWORD got = 0;
    if (!ReadFile(port.Get(), buffer, wanted, &got, &read)) {
      if (GetLastError() != ERROR_IO_PENDING) return Failed();
      // The bytes are already there: this completes at once, or at the read timeouts.
      if (!GetOverlappedResult(port.Get(), &read, &got, TRUE)) return Failed();
    }
    if (got > 0) lastInput = GetTickCount();
    return static_cast<int>(got);
  }

  // Takes all the bytes into its own area and writes them out in the background; while that write
  // is in progress it takes nothing. Bytes of an earlier write that the driver refused go out
  // first.
  int Write(const std::uint8_t* data, int count) override {
    PELMORA_ASSERT_ON_THREAD(eventThread);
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

  void SignalShutdown() override { SetEvent(shutdownEvent.Get()); }
  void SignalWrite() override { SetEvent(writeEvent.Get()); }

 private:
  // The driver's count of received bytes. A port whose status cannot be read any more is
  // gone (Wine: its terminal hung up; Windows: the adapter was removed).
  DWORD InputQueued() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port.Get(), &errors, &status)) {
      lost = true;
      return 0;
    }
    return status.cbInQue;
  }

  // False, with the system's number for the failure kept.
  bool Refused() {
    lastOsError = static_cast<int>(GetLastError());
    return false;
  }

  // A failed read or write: -1, and the line is marked lost when the error says it is gone.
  int Failed() {
    lastOsError = static_cast<int>(GetLastError());
    if (IsLineGone(GetLastError())) lost = true;
    return -1;
  }

  // The first wait that sees the loss reports it (after draining what is left).
  void NoteLoss(CDeviceWait& woke) {
    if (!lost || lostReported) return;
    lostReported = true;
    woke.lineLost = true;
    woke.input = true;
  }

  DWORD BackoffMs() const {
    return GetTickCount() - lastInput < ACTIVE_WINDOW_MS ? BACKOFF_ACTIVE_MS : BACKOFF_IDLE_MS;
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
        backingOff = true;
        return false;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        waitPending = true;
        return false;
      }
      // Refused at once. Some drivers (Wine's on a pseudo-terminal) refuse a mask with EV_CTS:
      // the wait would never see a byte. Wait without it; a CTS change brings no byte, so
      // no data is missed. A driver that refuses even that is looked at after a pause.
      const DWORD error = GetLastError();
      if (IsLineGone(error)) {
        lost = true;
        NoteLoss(woke);
        return true;
      }
      if ((activeMask & EV_CTS) != 0 && SetCommMask(port.Get(), activeMask & ~EV_CTS)) {
        activeMask &= ~EV_CTS;
        continue;
      }
      backingOff = true;
      return false;
    }
  }

  void FinishCommWait(CDeviceWait& woke) {
    DWORD ignored = 0;
    waitPending = false;
    const bool ok = GetOverlappedResult(port.Get(), &waitOverlapped, &ignored, FALSE) != FALSE;
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    ResetEvent(commEvent.Get());
    if (ok) {
      ReportEvents(firedEvents, woke);
      return;
    }
    // A wait that failed (cancelled, or the port in trouble) is not issued again at once.
    if (IsLineGone(error)) lost = true;
    woke.input = InputQueued() > 0;
    backingOff = true;
  }

  void ReportEvents(DWORD fired, CDeviceWait& woke) {
    woke.input = InputQueued() > 0 || (fired & EV_RXCHAR) != 0;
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
    if (GetLastError() != ERROR_IO_PENDING) {
      if (IsLineGone(GetLastError())) lost = true;
      return false;
    }
    writePending = true;
    writeRestart = false;
    return true;
  }

  void FinishWrite(CDeviceWait& woke) {
    if (!writeRestart) {
      DWORD written = 0;
      if (GetOverlappedResult(port.Get(), &writeOverlapped, &written, FALSE)) {
        writeDone += written;
      } else if (IsLineGone(GetLastError())) {
        lost = true;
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
  bool backingOff = false;    // the last comm-event wait failed: the next one comes after a pause
  bool lost = false;          // the port is gone; nothing is asked of it any more
  bool lostReported = false;  // a wait has said so
  platform::CThreadChecker eventThread;  // bound by the first wait
  DWORD lastInput = 0;                   // GetTickCount of the last byte read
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
