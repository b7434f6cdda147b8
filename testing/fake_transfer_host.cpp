#include "testing/fake_transfer_host.h"

#include <algorithm>
#include <thread>

namespace pelmora::testing {

// Any thread.
void CFakeTransferHost::Deliver(const std::vector<std::uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> guard(lock);
    DeliverLocked(bytes);
  }
  AfterDelivery();
}

// The caller holds the lock. DeliverDueLocked needs this form, since the mutex cannot be locked
// twice by one thread.
void CFakeTransferHost::DeliverLocked(const std::vector<std::uint8_t>& bytes) {
  pending.insert(pending.end(), bytes.begin(), bytes.end());
}

// The delivering thread: the engine hears of the bytes as it would from the control.
void CFakeTransferHost::AfterDelivery() {
  std::function<bool()> handler;
  {
    std::lock_guard<std::mutex> guard(lock);
    handler = arrivalHandler;
  }
  // The handler's answer decides whether a waiting engine is woken; without a handler each
  // delivery wakes it.
  const bool wake = handler ? handler() : true;
  if (wake) Wake();
}

void CFakeTransferHost::SetArrivalHandler(std::function<bool()> handler) {
  std::lock_guard<std::mutex> guard(lock);
  arrivalHandler = std::move(handler);
}

// Any thread.
void CFakeTransferHost::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock);
    // The flag outlasts the notification, so a wake that comes before WaitForPeer is not lost:
    // that wait ends at once.
    woken = true;
  }
  wakeSignal.notify_all();
}

void CFakeTransferHost::UseVirtualClock() {
  std::lock_guard<std::mutex> guard(lock);
  virtualClock = true;
}

void CFakeTransferHost::DeliverAt(std::int64_t atMilliseconds,
                                  const std::vector<std::uint8_t>& bytes) {
  bool due = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    scheduled.push_back(CScheduled{atMilliseconds, bytes});
    // A time already reached is delivered here; under the virtual clock, later blocks follow as
    // Pause and WaitForPeer advance it.
    due = DeliverDueLocked();
  }
  if (due) AfterDelivery();
}

// The caller holds the lock and, on true, must call AfterDelivery once it is released. Blocks go
// out by time, and equal times keep their scheduling order because min_element picks the first. At
// 50, blocks scheduled for 40, 20 and 60 leave as 20, then 40, while 60 stays.
bool CFakeTransferHost::DeliverDueLocked() {
  const std::int64_t now = ClockLocked();
  bool any = false;
  for (;;) {
    auto first =
        std::min_element(scheduled.begin(), scheduled.end(),
                         [](const CScheduled& a, const CScheduled& b) { return a.at < b.at; });
    if (first == scheduled.end() || first->at > now) return any;
    DeliverLocked(first->bytes);
    scheduled.erase(first);
    any = true;
  }
}

std::int64_t CFakeTransferHost::ClockLocked() const {
  if (virtualClock) return virtualNow;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               realStart)
      .count();
}

std::int64_t CFakeTransferHost::NowMilliseconds() const {
  std::lock_guard<std::mutex> guard(lock);
  return ClockLocked();
}

// Runs on the engine's thread.
void CFakeTransferHost::Pause(std::uint32_t milliseconds) {
  bool due = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    steps.push_back(CStep{CStepKind::PAUSE, ClockLocked(), milliseconds, milliseconds});
    if (virtualClock) {
      // The virtual pause runs its full length even if blocks fall due inside it; they arrive
      // together at its end, with a single AfterDelivery.
      virtualNow += milliseconds;
      due = DeliverDueLocked();
    }
  }
  if (!virtualClock) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (due) AfterDelivery();
}

// Runs on the engine's thread.
void CFakeTransferHost::WaitForPeer(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> guard(lock);
  const std::int64_t start = ClockLocked();
  steps.push_back(CStep{CStepKind::WAIT, start, milliseconds, 0});
  // An index stays valid if steps grows while the wait has released the lock; a reference might
  // not.
  const std::size_t step = steps.size() - 1;
  if (!virtualClock) {
    // The predicate returns at once for an earlier wake and ignores spurious ones.
    wakeSignal.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return woken; });
    woken = false;
    steps[step].lasted = static_cast<std::uint32_t>(ClockLocked() - start);
    return;
  }
  // A wake already pending uses up this wait without moving the virtual clock, so its step keeps a
  // lasted of 0.
  if (woken) {
    woken = false;
    return;
  }
  std::int64_t end = start + milliseconds;
  // The wait ends at its limit or at the next scheduled block, whichever is earlier. From 100 with
  // a limit of 50, a block at 120 ends it at 120, lasting 20. An overdue block at 90 counts as
  // 100, so the clock never runs backwards.
  for (const CScheduled& next : scheduled) end = std::min(end, std::max(next.at, start));
  virtualNow = end;
  steps[step].lasted = static_cast<std::uint32_t>(end - start);
  const bool due = DeliverDueLocked();
  // AfterDelivery takes the lock itself, so it must be free here.
  guard.unlock();
  if (due) AfterDelivery();
  guard.lock();
  // Clears the wake raised by this wait's own delivery, which would otherwise cut the next wait
  // short.
  woken = false;
}

std::vector<CFakeTransferHost::CStep> CFakeTransferHost::Steps() const {
  std::lock_guard<std::mutex> guard(lock);
  return steps;
}

std::vector<std::uint32_t> CFakeTransferHost::Pauses() const {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::uint32_t> pauses;
  for (const CStep& step : steps) {
    if (step.kind == CStepKind::PAUSE) pauses.push_back(step.asked);
  }
  return pauses;
}

void CFakeTransferHost::NoteFileStarted(const CFileStart& start) {
  std::lock_guard<std::mutex> guard(lock);
  fileStarts.push_back(start);
}

std::vector<CFileStart> CFakeTransferHost::FileStarts() const {
  std::lock_guard<std::mutex> guard(lock);
  return fileStarts;
}

void CFakeTransferHost::NoteExchange(const CExchangeNote& note) {
  std::lock_guard<std::mutex> guard(lock);
  notes.push_back(note);
}

std::vector<CExchangeNote> CFakeTransferHost::Notes() const {
  std::lock_guard<std::mutex> guard(lock);
  return notes;
}

void CFakeTransferHost::Deliver(const std::string& bytes) {
  Deliver(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> CFakeTransferHost::Sent() const {
  std::lock_guard<std::mutex> guard(lock);
  return sent;
}

std::vector<std::uint8_t> CFakeTransferHost::TakeSent() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::uint8_t> taken;
  // The swap empties the log, so the next call returns just what was sent in between.
  taken.swap(sent);
  return taken;
}

std::size_t CFakeTransferHost::PendingCount() const {
  std::lock_guard<std::mutex> guard(lock);
  return pending.size();
}

void CFakeTransferHost::SetPeer(std::function<void(const std::vector<std::uint8_t>&)> newPeer) {
  std::lock_guard<std::mutex> guard(lock);
  peer = std::move(newPeer);
}

void CFakeTransferHost::SetPumpHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(lock);
  pumpHook = std::move(hook);
}

std::int32_t CFakeTransferHost::SendBytes(const std::uint8_t* data, std::int32_t length) {
  // A zero or negative length comes back unchanged, with nothing logged and the peer not called.
  if (length <= 0) return length;
  std::vector<std::uint8_t> block(data, data + length);
  std::function<void(const std::vector<std::uint8_t>&)> currentPeer;
  {
    std::lock_guard<std::mutex> guard(lock);
    sent.insert(sent.end(), block.begin(), block.end());
    currentPeer = peer;
  }
  // Called without the lock, so the peer can answer through Deliver and have its reply queued
  // before SendBytes returns.
  if (currentPeer) currentPeer(block);
  return length;
}

// Never waits: it returns what is queued, up to capacity, and 0 when nothing is.
std::int32_t CFakeTransferHost::ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) {
  std::lock_guard<std::mutex> guard(lock);
  std::int32_t count = 0;
  while (count < capacity && !pending.empty()) {
    buffer[count++] = pending.front();
    pending.pop_front();
  }
  return count;
}

void CFakeTransferHost::AwaitBytes(std::int32_t count) {
  std::lock_guard<std::mutex> guard(lock);
  // Just noted for the test to read; nothing blocks here.
  lastAwaited = count;
}

std::int32_t CFakeTransferHost::LastAwaited() const {
  std::lock_guard<std::mutex> guard(lock);
  return lastAwaited;
}

std::string CFakeTransferHost::ReceiveString() {
  std::lock_guard<std::mutex> guard(lock);
  std::string all(pending.begin(), pending.end());
  pending.clear();
  return all;
}

void CFakeTransferHost::FlushInput() {
  std::lock_guard<std::mutex> guard(lock);
  // Blocks still scheduled are kept and arrive at their time.
  pending.clear();
}

void CFakeTransferHost::PumpMessages() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(lock);
    ++pumpCount;
    hook = pumpHook;
    // Expiry is noticed only while pumping: a timeout of 500 started at 1000 still reads as
    // running after 1500 until the next pump.
    if (timeoutRunning && ClockLocked() >= timeoutDue) timeoutRunning = false;
  }
  if (hook) hook();
}

void CFakeTransferHost::StepProgress() {
  std::lock_guard<std::mutex> guard(lock);
  ++progressCount;
  ++refreshCount;
}

void CFakeTransferHost::SetProgressRange(std::int32_t recordCount) {
  std::lock_guard<std::mutex> guard(lock);
  progressTotal = recordCount;
  ++refreshCount;
}

void CFakeTransferHost::ResetProgress() {
  std::lock_guard<std::mutex> guard(lock);
  progressCount = 0;
  ++refreshCount;
}

void CFakeTransferHost::SetProgressTotal(double total) {
  std::lock_guard<std::mutex> guard(lock);
  progressTotal = total;
}

void CFakeTransferHost::Refresh() {
  std::lock_guard<std::mutex> guard(lock);
  ++refreshCount;
}

void CFakeTransferHost::StartTimeout(std::uint32_t milliseconds) {
  std::lock_guard<std::mutex> guard(lock);
  timeoutRunning = true;
  // Starting again replaces the earlier due time.
  timeoutDue = ClockLocked() + milliseconds;
}

void CFakeTransferHost::StopTimeout() {
  std::lock_guard<std::mutex> guard(lock);
  timeoutRunning = false;
}

bool CFakeTransferHost::IsTimeoutRunning() const {
  std::lock_guard<std::mutex> guard(lock);
  return timeoutRunning;
}

void CFakeTransferHost::ClearBhtData() { bhtData.Clear(); }
void CFakeTransferHost::SetBhtData(const std::string& data) { bhtData.Set(data); }
std::int32_t CFakeTransferHost::ReadBhtData(std::uint8_t* buffer, std::int32_t count) {
  return bhtData.Read(buffer, count);
}
void CFakeTransferHost::AppendBhtData(const std::string& record, std::int32_t length) {
  bhtData.Append(record, length);
}
std::int32_t CFakeTransferHost::GetBhtDataPosition() const { return bhtData.GetPosition(); }
void CFakeTransferHost::SetBhtDataPosition(std::int32_t position) { bhtData.SetPosition(position); }

std::int32_t CFakeTransferHost::GetActiveTransfer() const { return activeTransfer; }
bool CFakeTransferHost::GetBhtUseBuffer() const { return bhtUseBuffer; }
std::string CFakeTransferHost::GetBhtBufferText() const {
  std::lock_guard<std::mutex> guard(lock);
  return bhtBufferText;
}

void CFakeTransferHost::SetBhtBufferText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock);
  bhtBufferText = text;
}

}  // namespace pelmora::testing
