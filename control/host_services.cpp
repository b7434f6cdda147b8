// CPelmoraCtrl's services to the engines (CTransferHost): the line, progress, the one-shot
// timeout and the BHT data behind the BHTBuffer property.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"

namespace pelmora {

namespace {

// How long one pump of the control on the host's thread waits for sent messages.
constexpr std::chrono::milliseconds HOST_PUMP_SLICE{1};

}  // namespace

std::int32_t CPelmoraCtrl::SendBytes(const std::uint8_t* data, std::int32_t length) {
  if (length > 0) serialPort.QueueSend(data, length);
  return length;
}

std::int32_t CPelmoraCtrl::ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) {
  return receiveQueue.Take(buffer, capacity);
}

// Any thread. What the channel must still bring: the count asked for, less the bytes the
// queue already holds for the engine.
void CPelmoraCtrl::AwaitBytes(std::int32_t count) {
  serialPort.AwaitBytes(static_cast<std::int64_t>(count) - receiveQueue.RemainderSize());
}

std::string CPelmoraCtrl::ReceiveString() { return receiveQueue.TakeAll(); }

void CPelmoraCtrl::FlushInput() { receiveQueue.Discard(); }

// The calling thread's messages only; the run's checks (a lost line, a cancel) first.
void CPelmoraCtrl::PumpMessages() {
  if (!IsHostThread()) {
    platform::PumpMessages();
    return;
  }
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (run) {
    run->PumpMessages();
  } else {
    PumpForControl();
  }
}

// Runs on the host's thread, in the control's own waits there (a break, the abandon, the BHT
// closing wait): only what those waits need, the messages sent to the thread (arrivals), the
// timeout and a held break. Posted messages, and with them the control's events and the host's
// own handlers, wait for the host's loop, so no host handler can delete the control under a
// wait of its own.
void CPelmoraCtrl::PumpForControl() {
  HostThreadPass([] { return false; }, HOST_PUMP_SLICE);
}

// One pass of a wait of the control on the host's thread, until done() or slice
// has passed. It handles the messages sent to the thread (arrivals, the line's loss), ends a
// due timeout and applies a held break; posted messages wait for the host's own loop.
void CPelmoraCtrl::HostThreadPass(const std::function<bool()>& done,
                                  std::chrono::milliseconds slice) {
  ++ownWaitDepth;
  platform::WaitHandlingSentMessages(done, slice);
  --ownWaitDepth;
  timeout.ExpireIfDue();
  if (run) run->ApplyHeldBreak();
}

bool CPelmoraCtrl::OpenReceiveFile(platform::CFile& file, const std::string& path) {
  return receiveTargets.Open(file, path);
}

// A file counts as received once it is committed: the host hears of it under its final name.
std::int32_t CPelmoraCtrl::CommitReceiveFile(platform::CFile& file, std::string& path,
                                             std::int64_t modifiedTime) {
  const std::int32_t result = receiveTargets.Commit(file, path, modifiedTime);
  if (result == RESULT_OK) NoteFileReceived(path);
  return result;
}

// A step wakes the host's thread only when the bar's percent changes, and at most once every
// REPAINT_INTERVAL_MS; a step inside the interval is held and posted once it is over (by the
// next step or the worker's waits, PostDueRepaint). On the host's thread (the BHT receive) a
// held step is posted at once: there is no other thread to wake, and nothing would post it
// later while the host's own loop waits. A step of an arrival handler (on the channel's event
// thread) is held the same way: the next step posts it, or the worker's next wait once the
// handler leaves the exchange to it. Steps taken together are one step of the pacing.
void CPelmoraCtrl::StepProgressBy(std::int32_t steps) {
  progressCount += steps;
  if (!progressRepaints.load()) return;  // nothing held either: no wait ends early for it
  const std::int32_t percent = ShownPercent();
  const std::int64_t now = NowMilliseconds();
  switch (repaintPacer.Step(percent, now)) {
    case ERepaintStep::POST:
      PostRepaint();
      return;
    case ERepaintStep::HOLD:
      if (IsHostThread()) Refresh();
      return;
    case ERepaintStep::NONE:
      return;
  }
}

void CPelmoraCtrl::SetProgressRange(std::int32_t recordCount) {
  progressTotal = static_cast<double>(recordCount);
  Refresh();
}

void CPelmoraCtrl::ResetProgress() {
  progressCount = 0;
  progressBarWidth = 0.0f;
  Refresh();
}

void CPelmoraCtrl::SetProgressTotal(double total) { progressTotal = total; }

// Any thread.
void CPelmoraCtrl::Refresh() {
  repaintPacer.NotePosted(ShownPercent(), NowMilliseconds());
  PostRepaint();
}

// Any thread.
void CPelmoraCtrl::PostDueRepaint() {
  if (repaintPacer.TakeDue(ShownPercent(), NowMilliseconds())) PostRepaint();
}

std::optional<std::int64_t> CPelmoraCtrl::HeldRepaintUntil() const {
  return repaintPacer.HeldUntil();
}

std::int32_t CPelmoraCtrl::ShownPercent() const {
  return CRepaintPacer::ShownPercent(progressCount.load(), progressTotal.load());
}

// Any thread: one repaint request is queued at a time, and none for a host that wants none.
void CPelmoraCtrl::PostRepaint() {
  if (!progressRepaints.load()) return;
  if (repaintPending.exchange(true)) return;
  if (!PostToWindow(WM_REPAINT_REQUEST, 0, 0)) {
    repaintPending = false;
  }
}

// Runs on the host's thread; the timer fires only inside that thread's message dispatch.
void CPelmoraCtrl::StartTimeout(std::uint32_t milliseconds) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  timeout.Start(milliseconds);
}

// Any thread; the cancelled timer never fires afterwards.
void CPelmoraCtrl::StopTimeout() { timeout.Stop(); }

bool CPelmoraCtrl::IsTimeoutRunning() const { return timeout.IsRunning(); }

// Any thread (only while a BHT transfer owns the data).
void CPelmoraCtrl::ClearBhtData() { bhtData.Clear(); }

void CPelmoraCtrl::SetBhtData(const std::string& data) { bhtData.Set(data); }

std::int32_t CPelmoraCtrl::ReadBhtData(std::uint8_t* buffer, std::int32_t count) {
  return bhtData.Read(buffer, count);
}

void CPelmoraCtrl::AppendBhtData(const std::string& record, std::int32_t length) {
  bhtData.Append(record, length);
}

std::int32_t CPelmoraCtrl::GetBhtDataPosition() const { return bhtData.GetPosition(); }

void CPelmoraCtrl::SetBhtDataPosition(std::int32_t position) { bhtData.SetPosition(position); }

std::string CPelmoraCtrl::GetBhtBufferText() const {
  platform::CMutexLock guard(bhtLock);
  return bhtBufferText;
}

void CPelmoraCtrl::SetBhtBufferText(const std::string& text) {
  platform::CMutexLock guard(bhtLock);
  bhtBufferText = text;
}

void CPelmoraCtrl::NoteFileReceived(const std::string& path) {
  platform::CMutexLock guard(receivedFilesLock);
  receivedFiles.push_back(path);
}

std::vector<std::string> CPelmoraCtrl::TakeReceivedFiles() {
  platform::CMutexLock guard(receivedFilesLock);
  std::vector<std::string> taken;
  taken.swap(receivedFiles);
  return taken;
}

void CPelmoraCtrl::Pause(std::uint32_t milliseconds) { platform::Sleep(milliseconds); }

// On the host's thread a wait pass of the running transfer (its
// wake, its token); on another thread it ends after milliseconds or at the transfer's break.
void CPelmoraCtrl::WaitForPeer(std::uint32_t milliseconds) {
  if (IsHostThread()) {
    PELMORA_ASSERT_ON_THREAD(hostChecker);
    if (run && !lifecycle.IsIdle()) {
      run->WaitForPeer(milliseconds);
      return;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const std::shared_ptr<CCancelToken> token = lifecycle.Token();
  while (std::chrono::steady_clock::now() < deadline) {
    if (token && token->IsCancelled()) return;
    platform::Sleep(1);
  }
}

std::int64_t CPelmoraCtrl::NowMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CPelmoraCtrl::NoteFileStarted(const CFileStart& start) {
  platform::CMutexLock guard(currentFileLock);
  currentFile = start;
}

CFileStart CPelmoraCtrl::GetCurrentFile() const {
  platform::CMutexLock guard(currentFileLock);
  return currentFile;
}

}  // namespace pelmora
