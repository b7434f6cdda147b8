#include "serial/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/message_loop.h"
#include "serial/pending_poll.h"
#include "serial/serial_device.h"

namespace pelmora {

namespace {
// One bulk read takes at most this much; one drain at most DRAIN_LIMIT before the owner hears
// of it, so that a fast, endless stream still reaches the engine in digestible pieces.
constexpr int READ_CHUNK = 4096;
constexpr int DRAIN_LIMIT = 256 * 1024;
// The stop has no time limit; the wait is only cut into slices.
constexpr std::chrono::milliseconds STOP_SLICE{1000};
// What a stop allows the bytes still queued to leave: their wire time plus this margin. A
// line held up by flow control for longer loses them; the stop itself is never held up.
constexpr std::chrono::milliseconds CLOSING_WRITE_MARGIN{500};
constexpr int BITS_PER_CHARACTER_AT_MOST = 12;
}  // namespace

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() { Release(); }

void CSerialPort::SetOwnerWindow(platform::WindowHandle window) {
  ownerWindow.store(window);
  arrivalNoticed.store(false);
}

void CSerialPort::SetArrivalHandler(ArrivalHandler handler) {
  platform::CMutexLock thread(threadLock);
  arrivalHandler = std::move(handler);
}

std::string CSerialPort::BuildModeString(int baudRate, char parity, int dataBits, int stopBits) {
  std::string stop;
  switch (stopBits) {
    case 0:
      stop = "1";
      break;
    case 1:
      stop = "1.5";
      break;
    case 2:
      stop = "2";
      break;
    default:
      stop = std::to_string(stopBits);
      break;  // refused by the line configuration
  }
  return "baud=" + std::to_string(baudRate) + " parity=" + std::string(1, parity) +
         " data=" + std::to_string(dataBits) + " stop=" + stop;
}

bool CSerialPort::Open(int portNumberToOpen, int baudRateToOpen, char parity, int dataBits,
                       int stopBits, std::uint32_t mask, int transmitCapacity,
                       int receiveCapacity) {
  StopAndWait();
  const std::string path = portMap.DeviceFor(portNumberToOpen);
  const std::string mode = BuildModeString(baudRateToOpen, parity, dataBits, stopBits);

  platform::CMutexLock port(portLock);
  portNumber = portNumberToOpen;
  baudRate = baudRateToOpen;
  lineLost = false;
  NoteFailure(EPortFailure::NONE, 0);
  eventMask = mask;
  keptPoll.reset();
  device.reset();  // a port left open by a thread that never ran
  try {
    transmitSize = std::max(transmitCapacity, 0);
    transmitBuffer.assign(static_cast<std::size_t>(transmitSize), 0);
    transmitStart = transmitFill = 0;
    writeStalled = false;
    readScratch.assign(READ_CHUNK, 0);
    platform::CMutexLock receive(receiveLock);
    receiveSize = std::max(receiveCapacity, 0);
    receiveBuffer.assign(static_cast<std::size_t>(receiveSize), 0);
    receiveFill = 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (path.empty()) {
    NoteFailure(EPortFailure::OPEN, 0);
    return false;
  }

  std::unique_ptr<CSerialDevice> opened = CreateSerialDevice();
  if (!opened || !opened->Open(path)) {
    NoteFailure(EPortFailure::OPEN, opened ? opened->GetLastOsError() : 0);
    return false;
  }
  opened->SetHardwareFlow(hardwareFlow.load());
  if (!opened->Configure(mode, eventMask) || !PurgeKeepingPoll(*opened)) {
    NoteFailure(EPortFailure::SETTINGS, opened->GetLastOsError());
    opened->Close();
    return false;
  }
  device = std::move(opened);
  return true;
}

// Before Open.
void CSerialPort::KeepPendingPoll(std::vector<std::uint8_t> pollBytes) {
  platform::CMutexLock port(portLock);
  keptPollBytes = std::move(pollBytes);
}

std::optional<std::uint8_t> CSerialPort::TakeKeptPoll() {
  platform::CMutexLock port(portLock);
  const std::optional<std::uint8_t> poll = keptPoll;
  keptPoll.reset();
  return poll;
}

// With portLock held. A poll kept by the open's first purge is the start of what the second one
// finds: a later byte decides again.
bool CSerialPort::PurgeKeepingPoll(CSerialDevice& port) {
  if (keptPollBytes.empty()) {
    keptPoll.reset();
    return port.Purge();
  }
  std::vector<std::uint8_t> pending;
  if (!port.PurgeTakingInput(pending)) return false;
  if (keptPoll) pending.insert(pending.begin(), *keptPoll);
  keptPoll = PendingPoll(pending, keptPollBytes);
  return true;
}

bool CSerialPort::StartEventThread() {
  {
    platform::CMutexLock port(portLock);
    if (!device || !device->IsOpen()) return false;
  }
  if (running.load()) return true;
  {
    // Bytes that came between Open and now are stale (but for a poll that still waits); from
    // here on every byte is kept.
    platform::CMutexLock port(portLock);
    PurgeKeepingPoll(*device);
  }
  std::unique_ptr<platform::CThread> finished;
  platform::CMutexLock thread(threadLock);
  finished = std::move(eventThread);  // a thread that has already ended
  if (finished) finished->Join();
  auto started = std::make_unique<platform::CThread>();
  // Set before the thread runs, so that a stop right after this call waits for it.
  running.store(true);
  arrivalNoticed.store(false);  // a notice of an earlier run may have been dropped
  awaitedKept.store(-1);        // the owner says again what it waits for
  if (!started->Create([this] { EventThreadProc(); })) {
    running.store(false);
    return false;
  }
  eventThread = std::move(started);
  eventThread->Resume();
  return true;
}

bool CSerialPort::StopEventThread() {
  StopAndWait();
  return true;
}

void CSerialPort::StopAndWait() {
  PELMORA_ASSERT_NOT_ON_THREAD(eventThreadChecker);  // it would wait for itself for ever
  if (running.load()) {
    platform::CMutexLock port(portLock);
    if (device) device->SignalShutdown();
  }
  while (running.load()) {
    platform::WaitHandlingSentMessages([this] { return !running.load(); }, STOP_SLICE);
  }
  std::unique_ptr<platform::CThread> ended;
  {
    platform::CMutexLock thread(threadLock);
    ended = std::move(eventThread);
  }
  if (ended) ended->Join();  // the body has returned or is returning
}

void CSerialPort::QueueSend(const std::uint8_t* data, int count) {
  if (count <= 0 || data == nullptr) return;
  platform::CMutexLock port(portLock);
  const int taken = WriteDirect(data, count);
  const int rest = count - taken;
  if (rest == 0 || !MakeTransmitRoom(rest)) return;
  std::memcpy(transmitBuffer.data() + transmitFill, data + taken, static_cast<std::size_t>(rest));
  transmitFill += rest;
  if (device) device->SignalWrite();
}

// Runs with portLock held. The event thread closes the device under the same lock, so the
// device stays open for the write. A failure takes nothing: the event thread's own write meets
// it again and deals with it.
int CSerialPort::WriteDirect(const std::uint8_t* data, int count) {
  if (transmitFill != transmitStart || writeStalled.load() || lineLost.load() || !running.load() ||
      !device || !device->IsOpen()) {
    return 0;
  }
  const int taken = std::clamp(device->WriteFromAnyThread(data, count), 0, count);
  bytesSent += static_cast<std::uint64_t>(taken);
  return taken;
}

// Runs with portLock held.
//
// A QueueSend larger than the free space grows the store instead of waiting for the write in
// progress: QueueSend is also called on the host's thread (replies sent from an arrival
// handler), and the event thread may at that very moment be waiting for that thread to handle
// its WM_BYTES_ARRIVED. Waiting there for the event thread to make room would deadlock both.
// The store only grows beyond its opened size for a caller that outpaces the line.
bool CSerialPort::MakeTransmitRoom(int count) {
  const std::size_t capacity = transmitBuffer.size();
  if (static_cast<std::size_t>(transmitFill) + static_cast<std::size_t>(count) <= capacity) {
    return true;
  }
  const std::int32_t held = transmitFill - transmitStart;
  if (transmitStart > 0) {  // move the unsent bytes to the front first
    std::memmove(transmitBuffer.data(), transmitBuffer.data() + transmitStart,
                 static_cast<std::size_t>(held));
    transmitStart = 0;
    transmitFill = held;
  }
  const std::size_t needed = static_cast<std::size_t>(held) + static_cast<std::size_t>(count);
  if (needed <= capacity) return true;
  try {
    transmitBuffer.resize(std::max(needed, capacity * 2));
  } catch (const std::bad_alloc&) {
    return false;  // out of memory: this batch is not queued
  }
  return true;
}

std::vector<std::uint8_t> CSerialPort::TakeReceived() {
  platform::CMutexLock receive(receiveLock);
  // Under the lock: a drain that stores after this take sees the notice cleared.
  arrivalNoticed.store(false);
  std::vector<std::uint8_t> taken;
  if (receiveFill <= 0) return taken;
  try {
    taken.assign(receiveBuffer.begin(), receiveBuffer.begin() + receiveFill);
  } catch (const std::bad_alloc&) {
    return {};  // out of memory: the bytes stay held for the next call
  }
  bytesTaken += receiveFill;
  receiveFill = 0;
  return taken;
}

void CSerialPort::AwaitBytes(std::int64_t count) {
  awaitedKept.store(std::max<std::int64_t>(bytesTaken.load() + count, 0));
}

std::int64_t CSerialPort::BytesAwaited() const {
  const std::int64_t awaited = awaitedKept.load();
  if (awaited < 0) return BYTES_AWAITED_UNKNOWN;
  return std::max<std::int64_t>(awaited - bytesKept.load(), 0);
}

// Also closes a port that no event thread will close (when StartEventThread was not called or
// failed after a successful Open).
void CSerialPort::Release() {
  StopAndWait();
  platform::CMutexLock port(portLock);
  device.reset();
  transmitBuffer = {};
  transmitStart = transmitFill = transmitSize = 0;
  readScratch = {};
  platform::CMutexLock receive(receiveLock);
  receiveBuffer = {};
  receiveFill = receiveSize = 0;
}

// The device pointer does not change while the thread runs: Open and Release replace it only after
// the thread has ended, so it is taken once, under the lock.
void CSerialPort::EventThreadProc() {
  eventThreadChecker.Bind();
  CSerialDevice* opened = nullptr;
  bool watchInput = false;
  ArrivalHandler onArrival;
  {
    platform::CMutexLock thread(threadLock);
    onArrival = arrivalHandler;
  }
  {
    platform::CMutexLock lock(portLock);
    opened = device.get();
    watchInput = (eventMask & EV_RXCHAR) != 0;
  }
  CSerialDevice& port = *opened;
  for (;;) {
    const CDeviceWait woke = port.Wait(HasPendingTransmit(), BytesAwaited());
    if (woke.shutdown) {
      SendRemainingBeforeClose();
      break;
    }
    if ((woke.input || woke.lineEvent) && watchInput) {
      const bool brought = DrainReceived(port) > 0;
      if (onArrival) {
        if (brought) onArrival();
      } else if (brought || woke.lineEvent) {
        NotifyArrival();
      }
    }
    if (woke.lineLost && !lineLost.load()) {
      NoteFailure(EPortFailure::LINE, port.GetLastOsError());
      ReportLineLost();
    }
    if (woke.writeRequest) writeStalled = false;
    if (woke.writeRequest || woke.writable) WritePending();
  }
  {
    platform::CMutexLock lock(portLock);  // QueueSend's direct write sees it closed
    port.Close();
  }
  eventThreadChecker.Unbind();
  running.store(false);  // last: a return from StopEventThread means the port is closed
}

// Once the device says the line is gone. What was queued can no longer leave and is dropped; later
// requests are dropped as they come (WritePending).
void CSerialPort::ReportLineLost() {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  {
    platform::CMutexLock port(portLock);
    transmitStart = transmitFill = 0;
  }
  lineLost = true;
  platform::SendWindowMessage(ownerWindow.load(), WM_LINE_LOST, 0, 0);
}

void CSerialPort::NoteFailure(EPortFailure step, int osError) {
  failureOsError.store(osError);
  failureStep.store(static_cast<int>(step));
}

// At a stop. A caller's last bytes (a cancel sequence, the answer to a final EOT) are queued just
// before the port is closed; they still go out.
void CSerialPort::SendRemainingBeforeClose() {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  if (lineLost.load()) return;
  int queued = 0;
  int baud = 0;
  {
    platform::CMutexLock port(portLock);
    queued = transmitFill - transmitStart;
    baud = baudRate;
  }
  if (queued <= 0) return;
  const auto wireTime =
      std::chrono::milliseconds(baud > 0 ? 1000LL * queued * BITS_PER_CHARACTER_AT_MOST / baud : 0);
  const auto deadline = std::chrono::steady_clock::now() + wireTime + CLOSING_WRITE_MARGIN;
  writeStalled = false;
  while (std::chrono::steady_clock::now() < deadline) {
    WritePending();
    if (!HasPendingTransmit()) {
      if (!writeStalled) return;
      writeStalled = false;  // a failed write is tried again until the deadline
    }
    platform::Sleep(1);
  }
}

bool CSerialPort::HasPendingTransmit() {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  platform::CMutexLock port(portLock);
  return !writeStalled && !lineLost.load() && transmitFill > transmitStart;
}

// Moves everything the driver holds into the receive store, in bulk reads; receiveLock is taken per
// chunk, so TakeReceived interleaves with a long drain. A read that leaves room in the scratch area
// took all there was: bytes that come after it wake the next wait.
int CSerialPort::DrainReceived(CSerialDevice& port) {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  int drained = 0;
  while (drained < DRAIN_LIMIT) {
    const int count = port.Read(readScratch.data(), static_cast<int>(readScratch.size()));
    if (count <= 0) break;
    StoreReceived(readScratch.data(), count);
    drained += count;
    if (count < static_cast<int>(readScratch.size())) break;
  }
  return drained;
}

// After a drain. No lock is held: the owner's thread may call back into this channel. A notice
// still outstanding covers the new bytes too: its handler takes whatever the store holds by then.
void CSerialPort::NotifyArrival() {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  if (arrivalNoticed.exchange(true)) return;
  if (!platform::NotifyWindowMessage(ownerWindow.load(), WM_BYTES_ARRIVED, 1, 0)) {
    arrivalNoticed.store(false);  // no window to hear it; the next drain tries again
  }
}

// A full store keeps the oldest bytes; the rest are dropped and counted (GetStatistics).
void CSerialPort::StoreReceived(const std::uint8_t* bytes, int count) {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  if (count <= 0) return;
  platform::CMutexLock receive(receiveLock);
  const int kept = std::clamp(receiveSize - receiveFill, 0, count);
  bytesReceived += static_cast<std::uint64_t>(count);
  bytesDropped += static_cast<std::uint64_t>(count - kept);
  if (kept == 0) return;
  std::memcpy(receiveBuffer.data() + receiveFill, bytes, static_cast<std::size_t>(kept));
  receiveFill += kept;
  bytesKept += kept;
}

// Hands the driver what it takes now; the rest stays queued and goes out when the driver wakes the
// thread again. After a failure the bytes stay queued and are sent again, ahead of newer ones, at
// the next write request.
void CSerialPort::WritePending() {
  PELMORA_ASSERT_ON_THREAD(eventThreadChecker);
  platform::CMutexLock port(portLock);
  if (lineLost.load()) {
    transmitStart = transmitFill = 0;
    return;
  }
  const int queued = transmitFill - transmitStart;
  if (queued <= 0) return;
  const int taken = device->Write(transmitBuffer.data() + transmitStart, queued);
  if (taken < 0) {
    writeStalled = true;
    return;
  }
  transmitStart += taken;
  bytesSent += static_cast<std::uint64_t>(taken);
  if (transmitStart == transmitFill) transmitStart = transmitFill = 0;
}

}  // namespace pelmora
