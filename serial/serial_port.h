// CSerialPort: the system's only access to the serial line.
//
// Open() opens and configures one port; StartEventThread() starts the event thread, which
// moves every received byte into the receive store (gathering them while the owner's reader
// still misses bytes, AwaitBytes), writes out what QueueSend() could not hand the driver at
// once, and after a drain that brought bytes calls the arrival handler (SetArrivalHandler)
// or, without one, notifies the owner window with WM_BYTES_ARRIVED (wParam 1, lParam 0):
// queued with the messages sent to its thread, without waiting for it.
// One notice is outstanding at a time: until the owner's thread takes the bytes (TakeReceived)
// or says it handled the notice (NoteArrivalHandled), later drains add to the store silently,
// and the next drain after that notifies again. A line that goes away is reported with
// WM_LINE_LOST, sent after the last notice. StopEventThread() ends the thread, which closes
// the port. A thread that owns the owner window keeps handling sent messages while it waits.
//
// Threads:
//  - the host's thread, between transfers: SetOwnerWindow, SetHardwareFlow, the port map;
//  - the thread that opens the port (the worker): Open, StartEventThread, and, while no event
//    thread runs, SetArrivalHandler; StopEventThread and Release on any thread but the event
//    thread (the worker, or the host's thread as the control goes);
//  - the owner window's thread: NoteArrivalHandled, at the start of its WM_BYTES_ARRIVED;
//  - any thread: QueueSend, TakeReceived, AwaitBytes and the questions;
//  - the event thread: EventThreadProc and what it calls (the private drain, write and
//    notification functions; debug builds assert it).
//
// Locks: portLock before receiveLock; threadLock is never held with either. QueueSend takes
// only portLock, TakeReceived only receiveLock. No lock is held while the notification is
// sent. The members say which lock guards them, for clang's -Wthread-safety.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/message_window.h"
#include "platform/thread.h"
#include "platform/thread_checker.h"
#include "serial/port_map.h"

namespace pelmora {

constexpr std::uint32_t WM_BYTES_ARRIVED = platform::FIRST_USER_MESSAGE + 11;  // 0x040B
// Sent (synchronously, wParam 0, lParam 0) once when the line is gone: hung up, removed or
// failed. Every byte that arrived before was drained and notified with WM_BYTES_ARRIVED
// first. From then on the port is left alone until the stop; queued bytes are dropped.
constexpr std::uint32_t WM_LINE_LOST = platform::FIRST_USER_MESSAGE + 12;  // 0x040C

constexpr std::uint32_t EV_RXCHAR = 0x0001;
constexpr std::uint32_t EV_CTS = 0x0008;

class CSerialDevice;  // the platform backend: serial/posix or serial/win32 (serial_device.h)

// Why the port last stopped working, with the system's error number when it gave one (0:
// none, as when the device reads its settings back other than asked).
enum class EPortFailure {
  NONE,
  OPEN,      // the device cannot be opened (missing, refused, in use)
  SETTINGS,  // it does not take the line settings
  LINE,      // the line went away while open (hung up, removed, failed)
};
struct CPortFailure {
  EPortFailure step = EPortFailure::NONE;
  int osError = 0;
};

// What crossed the line since the channel was made; the counts only grow.
struct CLineStatistics {
  std::uint64_t bytesReceived = 0;  // read from the driver, dropped ones included
  std::uint64_t bytesSent = 0;      // taken by the driver
  std::uint64_t bytesDropped = 0;   // read while the receive store was full, and lost
};

class CSerialPort {
 public:
  CSerialPort();
  virtual ~CSerialPort();  // Release()
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  void SetOwnerWindow(platform::WindowHandle window);
  // What the event thread calls itself, after a drain that brought bytes, instead of
  // notifying the owner window (empty: the window is notified). It runs on the event thread
  // with no lock of this channel held, and may take the bytes (TakeReceived).
  using ArrivalHandler = std::function<void()>;
  // The handler of the next run.
  void SetArrivalHandler(ArrivalHandler handler) EXCLUDES(threadLock);
  CPortMap& PortMap() { return portMap; }

  // Parity: 'N', 'O', 'E', 'M' or 'S'; stopBits: 0 one, 1 one and a half, 2 two. Stops a running
  // event thread first. False when the port cannot be opened or configured; no handle is left open
  // then.
  bool Open(int portNumber, int baudRate, char parity, int dataBits, int stopBits,
            std::uint32_t eventMask, int transmitSize, int receiveSize)
      EXCLUDES(portLock, receiveLock, threadLock);
  bool StartEventThread() EXCLUDES(portLock, threadLock);
  // Returns once the event thread has ended and the port is closed; at once when none runs.
  bool StopEventThread() EXCLUDES(portLock, receiveLock, threadLock);
  // Appends count bytes for transmission; count <= 0 does nothing. While nothing else waits to go
  // out, the driver is handed what it takes at once, on the calling thread; only the rest waits for
  // the event thread.
  void QueueSend(const std::uint8_t* data, int count) EXCLUDES(portLock);
  // All bytes held, in arrival order; the store becomes empty. Bytes that arrive after this call
  // are notified again.
  std::vector<std::uint8_t> TakeReceived() EXCLUDES(receiveLock);
  // At the start of the WM_BYTES_ARRIVED handling, before anything is taken: the next drain
  // notifies again, whether or not the bytes are taken.
  void NoteArrivalHandled() { arrivalNoticed.store(false); }
  // The owner's reader can do nothing with what arrives until count more bytes are in than it has
  // taken so far (count below 1: any byte will do; it may be negative when the reader holds bytes
  // taken for it that it has not read yet). While bytes are missing, the event thread gathers
  // arrivals for about their line time before it notifies, and notifies as soon as the last of them
  // is read. Without a word from the owner (after each start) it gathers a fixed few characters'
  // time. Either way a gathering never lasts longer than a few milliseconds, so bytes that never
  // complete what the owner waits for still reach it.
  void AwaitBytes(std::int64_t count);
  void Release() EXCLUDES(portLock, receiveLock, threadLock);

  bool IsRunning() const { return running.load(); }
  // The line of the current Open went away (WM_LINE_LOST has been or is being sent).
  bool IsLineLost() const { return lineLost.load(); }
  // What made the last Open fail or its line go away; NONE since a good Open.
  CPortFailure GetLastFailure() const {
    return {static_cast<EPortFailure>(failureStep.load()), failureOsError.load()};
  }
  int GetLastOsError() const { return failureOsError.load(); }

  // Bytes read from and written to the line since this object was made; they only grow, so a host
  // can tell a silent line from a busy one (the CLI's --timeout).
  std::uint64_t GetBytesReceived() const { return bytesReceived.load(); }
  std::uint64_t GetBytesSent() const { return bytesSent.load(); }
  // Both counts and the bytes the full receive store dropped.
  CLineStatistics GetStatistics() const {
    return {bytesReceived.load(), bytesSent.load(), bytesDropped.load()};
  }
  // Whether the next Open asks for CTS/RTS handshake (on by default). Not a property of the
  // control: the CLI's --flow sets it.
  void SetHardwareFlow(bool on) { hardwareFlow = on; }

  // Runs on the opening thread, before Open: the bytes by which the peer asks to start (a
  // receiver's poll). When one of them ends the input that was pending at the open and stands
  // on its own (PendingPoll), that byte is kept for TakeKeptPoll; everything else pending is
  // discarded as always. Empty (the default): the open discards all pending input. Not a
  // property of the control: the CLI's sends answer a receiver that polled before they began.
  void KeepPendingPoll(std::vector<std::uint8_t> pollBytes) EXCLUDES(portLock);
  // Any thread: the poll kept by the last Open, once; nothing when none was kept.
  std::optional<std::uint8_t> TakeKeptPoll() EXCLUDES(portLock);

  // "baud=9600 parity=N data=8 stop=1": the Win32 device-control syntax.
  static std::string BuildModeString(int baudRate, char parity, int dataBits, int stopBits);

 private:
  void EventThreadProc() EXCLUDES(portLock, receiveLock);
  // The count of bytes drained.
  int DrainReceived(CSerialDevice& port) EXCLUDES(receiveLock);
  void StoreReceived(const std::uint8_t* bytes, int count) EXCLUDES(receiveLock);
  void NotifyArrival();
  // Bytes the owner still waits for (BYTES_AWAITED_UNKNOWN when it has not said).
  std::int64_t BytesAwaited() const;
  void WritePending() EXCLUDES(portLock);
  void ReportLineLost() EXCLUDES(portLock);
  // Records why the port stopped working.
  void NoteFailure(EPortFailure step, int osError);
  void SendRemainingBeforeClose() EXCLUDES(portLock);
  bool HasPendingTransmit() EXCLUDES(portLock);
  // Asks the event thread to end and waits until it has closed the port, handling messages sent to
  // the calling thread meanwhile.
  void StopAndWait() EXCLUDES(portLock, receiveLock, threadLock);
  // Runs with portLock held, on the opening thread: the open's purge of port, keeping a
  // pending poll when KeepPendingPoll asked for one.
  bool PurgeKeepingPoll(CSerialDevice& port) REQUIRES(portLock);
  // Runs with portLock held: room for count more bytes in the transmit store.
  bool MakeTransmitRoom(int count) REQUIRES(portLock);
  // Runs with portLock held: what the driver takes of data now, when nothing is queued ahead
  // of it and the line works; 0 otherwise.
  int WriteDirect(const std::uint8_t* data, int count) REQUIRES(portLock);

  std::atomic<platform::WindowHandle> ownerWindow{0};
  platform::CMutex threadLock;
  std::unique_ptr<platform::CThread> eventThread GUARDED_BY(threadLock);
  // Copied by the event thread as it starts (it is set only while none runs).
  ArrivalHandler arrivalHandler GUARDED_BY(threadLock);
  // Set by the event thread as it starts, cleared as it ends: its functions assert it.
  platform::CThreadChecker eventThreadChecker;
  // Guards device (its creation, configuration and replacement) and the transmit store.
  platform::CMutex portLock ACQUIRED_BEFORE(receiveLock);
  std::atomic<bool> running{false};
  std::atomic<bool> lineLost{false};
  // A WM_BYTES_ARRIVED is on its way and its bytes not yet taken: set by the event thread as
  // it notifies, cleared by the owner's thread (TakeReceived, NoteArrivalHandled).
  std::atomic<bool> arrivalNoticed{false};
  // Bytes kept in the receive store and taken from it since the start, and the kept count at
  // which the owner's reader can go on (AwaitBytes; -1: it has not said).
  std::atomic<std::int64_t> bytesKept{0};
  std::atomic<std::int64_t> bytesTaken{0};
  std::atomic<std::int64_t> awaitedKept{-1};
  // The open port with its wake-up events, or none. The event thread uses it without the
  // lock: it is replaced only while no event thread runs.
  std::unique_ptr<CSerialDevice> device GUARDED_BY(portLock);
  platform::CMutex receiveLock ACQUIRED_AFTER(portLock);
  std::vector<std::uint8_t> receiveBuffer GUARDED_BY(receiveLock);  // receiveSize bytes
  std::int32_t receiveFill GUARDED_BY(receiveLock) = 0;
  std::int32_t receiveSize GUARDED_BY(receiveLock) = 0;
  // The event thread's bulk-read area; Open and Release set it while no event thread runs.
  std::vector<std::uint8_t> readScratch;
  int portNumber GUARDED_BY(portLock) = 0;
  int baudRate GUARDED_BY(portLock) = 0;
  // Bytes queued and not yet taken by the driver: transmitBuffer[transmitStart, transmitFill).
  std::vector<std::uint8_t> transmitBuffer GUARDED_BY(portLock);
  std::int32_t transmitStart GUARDED_BY(portLock) = 0;
  std::int32_t transmitFill GUARDED_BY(portLock) = 0;
  std::int32_t transmitSize GUARDED_BY(portLock) = 0;
  // The last write failed; retry on the next request. Set by the event thread, read by
  // QueueSend's direct write too.
  std::atomic<bool> writeStalled{false};
  std::uint32_t eventMask GUARDED_BY(portLock) = 0;
  std::vector<std::uint8_t> keptPollBytes GUARDED_BY(portLock);  // KeepPendingPoll
  std::optional<std::uint8_t> keptPoll GUARDED_BY(portLock);     // found by the last Open
  CPortMap portMap;
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> bytesDropped{0};
  std::atomic<bool> hardwareFlow{true};
  // The last failure (GetLastFailure): the error number is stored before the step, so a
  // reader that sees the step sees its number.
  std::atomic<int> failureStep{static_cast<int>(EPortFailure::NONE)};
  std::atomic<int> failureOsError{0};
};

}  // namespace pelmora
