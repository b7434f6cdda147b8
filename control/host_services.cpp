// CPelmoraCtrl's services to the engines (CTransferHost): the line, progress, the one-shot
// timeout and the BHT data behind the BHTBuffer property.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "platform/thread_timer.h"

namespace pelmora {

namespace {

// How long one pump of the control on the host's thread waits for sent messages.
constexpr std::chrono::milliseconds HOST_PUMP_SLICE{1};
// The longest pass of a wait for the peer on the host's thread between two timeout checks.
constexpr std::chrono::milliseconds HOST_WAIT_SLICE{10};

// The one-shot timeout is one per process: every control shares one timer and one flag. The
// generation tells a firing timer whether it is still the one that was started last; the
// platform timer is never stopped while the lock is held, so a stop from another thread cannot
// wait on a callback that waits on the lock.
struct CProcessTimeout {
  std::mutex lock;
  platform::TimerId timer = 0;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t generation = 0;
  std::atomic<bool> running{false};
};

CProcessTimeout& Timeout() {
  static CProcessTimeout timeout;
  return timeout;
}

// Any thread: forgets the pending timer and returns it for stopping outside the lock.
platform::TimerId ForgetTimer(CProcessTimeout& timeout) {
  std::lock_guard<std::mutex> guard(timeout.lock);
  ++timeout.generation;
  timeout.running = false;
  return std::exchange(timeout.timer, 0);
}

// Runs on the host's thread, inside the control's own pump: a due timeout ends there as its
// timer would in the thread's message dispatch.
void ExpireDueTimeout(CProcessTimeout& timeout) {
  platform::TimerId due = 0;
  {
    std::lock_guard<std::mutex> guard(timeout.lock);
    if (!timeout.running.load() || std::chrono::steady_clock::now() < timeout.deadline) return;
    ++timeout.generation;
    timeout.running = false;
    due = std::exchange(timeout.timer, 0);
  }
  platform::StopThreadTimer(due);
}

}  // namespace

// Any thread.
std::int32_t CPelmoraCtrl::SendBytes(const std::uint8_t* data, std::int32_t length) {
  if (length > 0) serialPort.QueueSend(data, length);
  return length;
}

// Any thread.
std::int32_t CPelmoraCtrl::ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) {
  return receiveQueue.Take(buffer, capacity);
}

// Any thread. What the channel must still bring: the count asked for, less the bytes the
// queue already holds for the engine.
void CPelmoraCtrl::AwaitBytes(std::int32_t count) {
  serialPort.AwaitBytes(static_cast<std::int64_t>(count) - receiveQueue.RemainderSize());
}

// Any thread.
std::string CPelmoraCtrl::ReceiveString() { return receiveQueue.TakeAll(); }

// Any thread.
void CPelmoraCtrl::FlushInput() { receiveQueue.Discard(); }

// Any thread.
std::optional<std::uint8_t> CPelmoraCtrl::TakePendingPoll() { return serialPort.TakeKeptPoll(); }

// Runs on the calling thread: that thread's messages only.
void CPelmoraCtrl::PumpMessages() {
  CheckLostLine();
  ForwardCancel();
  if (std::this_thread::get_id() == hostThread) {
    PumpForControl();
  } else {
    platform::PumpMessages();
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

// Runs on the host's thread: one pass of a wait of the control there, until done() or slice
// has passed. It handles the messages sent to the thread (arrivals, the line's loss), ends a
// due timeout and applies a held break; posted messages wait for the host's own loop.
void CPelmoraCtrl::HostThreadPass(const std::function<bool()>& done,
                                  std::chrono::milliseconds slice) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  ++ownWaitDepth;
  platform::WaitHandlingSentMessages(done, slice);
  --ownWaitDepth;
  ExpireDueTimeout(Timeout());
  ApplyHeldBreak();
}

// Runs on the worker.
bool CPelmoraCtrl::OpenReceiveFile(platform::CFile& file, const std::string& path) {
  return receiveTargets.Open(file, path);
}

// Runs on the worker.
// A file counts as received once it is committed: the host hears of it under its final name.
std::int32_t CPelmoraCtrl::CommitReceiveFile(platform::CFile& file, std::string& path,
                                             std::int64_t modifiedTime) {
  const std::int32_t result = receiveTargets.Commit(file, path, modifiedTime);
  if (result == RESULT_OK) NoteFileReceived(path);
  return result;
}

// Any thread.
void CPelmoraCtrl::StepProgress() {
  ++progressCount;
  Refresh();
}

// Any thread.
void CPelmoraCtrl::SetProgressRange(std::int32_t recordCount) {
  progressTotal = static_cast<double>(recordCount);
  Refresh();
}

// Any thread.
void CPelmoraCtrl::ResetProgress() {
  progressCount = 0;
  progressBarWidth = 0.0f;
  Refresh();
}

// Any thread.
void CPelmoraCtrl::SetProgressTotal(double total) { progressTotal = total; }

// Any thread: one repaint request is queued at a time.
void CPelmoraCtrl::Refresh() {
  if (repaintPending.exchange(true)) return;
  if (!PostToWindow(WM_REPAINT_REQUEST, 0, 0)) {
    repaintPending = false;
  }
}

// Runs on the host's thread; the timer fires only inside that thread's message dispatch.
void CPelmoraCtrl::StartTimeout(std::uint32_t milliseconds) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  CProcessTimeout& timeout = Timeout();
  platform::StopThreadTimer(ForgetTimer(timeout));
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(timeout.lock);
    generation = timeout.generation;
  }
  CProcessTimeout* shared = &timeout;
  const platform::TimerId started = platform::StartThreadTimer(milliseconds, [shared, generation] {
    platform::TimerId firing = 0;
    {
      std::lock_guard<std::mutex> guard(shared->lock);
      if (shared->generation != generation) return;
      ++shared->generation;
      shared->running = false;
      firing = std::exchange(shared->timer, 0);
    }
    platform::StopThreadTimer(firing);  // one shot
  });
  if (started == 0) return;
  {
    std::lock_guard<std::mutex> guard(timeout.lock);
    if (timeout.generation == generation) {
      timeout.timer = started;
      timeout.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      timeout.running = true;
      return;
    }
  }
  platform::StopThreadTimer(started);  // stopped or restarted meanwhile
}

// Any thread; the cancelled timer never fires afterwards.
void CPelmoraCtrl::StopTimeout() { platform::StopThreadTimer(ForgetTimer(Timeout())); }

bool CPelmoraCtrl::IsTimeoutRunning() const { return Timeout().running.load(); }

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
  std::lock_guard<std::mutex> guard(bhtLock);
  return bhtBufferText;
}

// Runs on the worker thread.
void CPelmoraCtrl::SetBhtBufferText(const std::string& text) {
  std::lock_guard<std::mutex> guard(bhtLock);
  bhtBufferText = text;
}

// Runs on the worker thread.
void CPelmoraCtrl::NoteFileReceived(const std::string& path) {
  std::lock_guard<std::mutex> guard(receivedFilesLock);
  receivedFiles.push_back(path);
}

// Any thread.
std::vector<std::string> CPelmoraCtrl::TakeReceivedFiles() {
  std::lock_guard<std::mutex> guard(receivedFilesLock);
  std::vector<std::string> taken;
  taken.swap(receivedFiles);
  return taken;
}

// Runs on the calling thread.
void CPelmoraCtrl::Pause(std::uint32_t milliseconds) { platform::Sleep(milliseconds); }

// Runs on the calling thread. On the worker it blocks until the host's thread wakes it (an
// arrival the engine says may end the wait), the token is set, or the time is up. On the
// host's thread it goes on handling what that thread's waits handle (PumpForControl), since
// the arrivals that end it are delivered there.
void CPelmoraCtrl::WaitForPeer(std::uint32_t milliseconds) {
  CheckLostLine();
  const std::shared_ptr<const CCancelToken> token = lifecycle.Token();
  const auto stop = [&token] { return token && token->IsCancelled(); };
  const auto timeout = std::chrono::milliseconds(milliseconds);
  if (std::this_thread::get_id() != hostThread) {
    peerWake.Wait(timeout, stop);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (peerWake.TakeWake() || stop()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    HostThreadPass([this, &stop] { return stop() || peerWake.HasWake(); },
                   std::max(std::chrono::milliseconds(1), std::min(left, HOST_WAIT_SLICE)));
  }
}

// Any thread.
std::int64_t CPelmoraCtrl::NowMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs on the worker thread.
void CPelmoraCtrl::NoteFileStarted(const CFileStart& start) {
  std::lock_guard<std::mutex> guard(currentFileLock);
  currentFile = start;
}

// Any thread.
CFileStart CPelmoraCtrl::GetCurrentFile() const {
  std::lock_guard<std::mutex> guard(currentFileLock);
  return currentFile;
}

}  // namespace pelmora
