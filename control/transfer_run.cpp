// CTransferRun: the worker of one transfer and the host services its engine sees.
#include "control/transfer_run.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "control/pelmora_ctrl.h"
#include "engines/engine_factory.h"
#include "platform/message_loop.h"
#include "platform/timer_resolution.h"

namespace pelmora {

namespace {

// A lost line breaks a worker-driven engine this long after the channel reported it, so that
// the bytes that arrived before (already handed over) are still taken and written.
constexpr std::int64_t LINE_LOST_GRACE_MS = 300;
// The longest pass of a wait for the peer on the host's thread between two timeout checks.
constexpr std::chrono::milliseconds HOST_WAIT_SLICE{10};
// A completion the window's queue refused is posted again this often, until it is taken or
// the transfer is abandoned.
constexpr unsigned COMPLETION_RETRY_MS = 10;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CTransferRun::CTransferRun(CPelmoraCtrl& control, CTransferRequest request,
                           std::unique_ptr<CTransferEngine> engine, std::int32_t direction,
                           CRunLine line, bool useBuffer)
    : control(control),
      request(std::move(request)),
      engine(std::move(engine)),
      direction(direction),
      line(line),
      useBuffer(useBuffer) {}

CTransferRun::~CTransferRun() { Join(); }

bool CTransferRun::Create() {
  return worker.Create([this] { Work(); });
}

void CTransferRun::Resume() { worker.Resume(); }

void CTransferRun::Join() { worker.Join(); }

// ---------------------------------------------------------------------------------------------
// The worker

// The thread procedure of both directions. The control is idle before the completion is
// posted, so that the completion's handler may begin the next transfer; what it reports was
// taken before.
void CTransferRun::Work() {
  workerChecker.Bind();
  const platform::CTimerResolution fineSleeps;  // Windows: the short pauses keep their length
  const std::int32_t result = direction == DIRECTION_SEND ? SendWorker() : ReceiveWorker();
  const CTransferEnd end = control.lifecycle.Finish();
  if (end.reported) PostCompletion(result, end.serial, end.code);
  workerChecker.Unbind();
}

std::int32_t CTransferRun::SendWorker() {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  control.ZeroProgress();
  control.serialPort.KeepPendingPoll(control.keepPendingPoll.load() && engine
                                         ? engine->ReceiverPolls()
                                         : std::vector<std::uint8_t>{});
  const std::int32_t result = RunOnLine(true);
  control.ZeroProgress();
  return result;
}

std::int32_t CTransferRun::ReceiveWorker() {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  control.ZeroProgress();
  control.receiveTargets.BeginRun();
  control.serialPort.KeepPendingPoll({});  // a sender does not poll: nothing stale is kept
  const std::int32_t result = RunOnLine(false);
  control.ZeroProgress();
  PumpMessages();
  return result;
}

// Opens the port, runs the engine and closes the port again. A mistake of the request that only
// the peer would otherwise hear of ends the run once the port is open, before the engine runs:
// no byte is sent, and a port that cannot be opened is still 43 first. A code no engine serves
// is not handled in either direction: the port was opened and is closed again.
std::int32_t CTransferRun::RunOnLine(bool send) {
  if (!control.OpenPort(*this)) {
    control.ClosePort();
    return RESULT_PORT_FAILED;
  }
  std::int32_t result = CheckBeforeLine(request, send, control.SendsLongNames());
  if (result == RESULT_OK) result = send ? SendWithEngine() : ReceiveWithEngine();
  control.lifecycle.End();
  if (!send) control.receiveTargets.EndRun();  // the engine has closed its files
  result = ResultOfRun(result);
  control.ClosePort();
  return result;
}

std::int32_t CTransferRun::SendWithEngine() {
  if (!engine) return RESULT_NOT_HANDLED;
  control.lifecycle.Run();
  NoteArrival();  // the idle clock starts with the engine
  return engine->Send(*this, request);
}

// What the engine does not report stays as it was: the report starts from the request's name
// and the YModem list of the request. The host's thread applies it when the completion comes.
std::int32_t CTransferRun::ReceiveWithEngine() {
  if (!engine) return RESULT_NOT_HANDLED;
  CReceiveReport received;
  received.transmissionName = request.transmissionName;
  received.receivedFiles = request.batchFiles;
  control.lifecycle.Run();
  NoteArrival();
  const std::int32_t result = engine->Receive(*this, request, received);
  platform::CMutexLock guard(reportLock);
  report.received = true;
  report.receive = std::move(received);
  return result;
}

// Before the port closes. A run that failed on a line that went away failed because of it:
// the port cannot be used (43); one the idle limit broke off ended for the silence (49). A run
// that had already succeeded stands.
std::int32_t CTransferRun::ResultOfRun(std::int32_t engineResult) const {
  if (engineResult == RESULT_OK) return engineResult;
  if (control.serialPort.IsLineLost()) return RESULT_PORT_FAILED;
  if (idleBreak.load()) return RESULT_IDLE_TIMEOUT;
  return engineResult;
}

// A completion whose post the window's queue refuses is not lost: it is posted again until
// the queue takes it. Only an abandon ends the attempts (the window or the control goes, and
// then no event is due).
void CTransferRun::PostCompletion(std::int32_t result, std::uint32_t serial, std::int32_t code) {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  std::uint32_t message = WM_TRANSFER_ERROR;
  auto argument = static_cast<platform::MessageParam>(result);
  if (result == RESULT_OK) {
    message = direction == DIRECTION_SEND ? WM_SEND_DONE : WM_RECEIVE_DONE;
    argument = static_cast<platform::MessageParam>(code);
  }
  const auto tag = static_cast<platform::MessageLong>(serial);
  while (!control.PostToWindow(message, argument, tag)) {
    if (!control.lifecycle.IsReported(serial)) return;
    platform::Sleep(COMPLETION_RETRY_MS);
  }
}

// ---------------------------------------------------------------------------------------------
// Arrivals, breaks and the lost line

void CTransferRun::HandArrivals() {
  NoteArrival();
  if (engine->OnBytesArrived()) peerWake.Wake();
}

void CTransferRun::NoteArrival() { lastArrivalAt.store(NowMs()); }

// On the calling thread of PumpMessages and WaitForPeer. A run cancelled before (a break, a
// lost line) keeps that cancel's result.
void CTransferRun::CheckIdle() {
  const std::int64_t last = lastArrivalAt.load();
  if (line.idleLimitMs <= 0 || last == 0 || idleBreak.load()) return;
  if (NowMs() - last < line.idleLimitMs) return;
  if (!control.lifecycle.Cancel()) return;
  idleBreak.store(true);
  ForwardCancel();
}

// Once the run is cancelled the engine's closing waits keep their length.
std::chrono::milliseconds CTransferRun::IdleBound(std::chrono::milliseconds wait) const {
  const std::int64_t last = lastArrivalAt.load();
  if (line.idleLimitMs <= 0 || last == 0 || control.lifecycle.IsCancelled()) return wait;
  const std::int64_t left = std::max<std::int64_t>(1, last + line.idleLimitMs - NowMs());
  return std::min(wait, std::chrono::milliseconds(left));
}

// The worker is woken, so that a wait of any length hears of the loss at once and ends once
// its grace is over.
void CTransferRun::NoteLineLost() {
  std::int64_t none = 0;
  if (lineLostAt.compare_exchange_strong(none, NowMs())) peerWake.Wake();
}

std::chrono::milliseconds CTransferRun::LostLineBound(std::chrono::milliseconds wait) const {
  const std::int64_t lost = lineLostAt.load();
  if (lost == 0 || lineLostBreak.load()) return wait;
  const std::int64_t left = std::max<std::int64_t>(1, lost + LINE_LOST_GRACE_MS - NowMs());
  return std::min(wait, std::chrono::milliseconds(left));
}

// On the calling thread of PumpMessages and WaitForPeer. Does not wait for the host's thread
// to hear of the loss.
void CTransferRun::CheckLostLine() {
  if (control.lifecycle.IsIdle() || !control.serialPort.IsLineLost()) return;
  if (lineLostBreak.load()) {
    // No answer can come over a line that is gone: a wait for one (a BHT closing wait) ends.
    if (IsTimeoutRunning()) StopTimeout();
    return;
  }
  NoteLineLost();
  if (NowMs() - lineLostAt.load() >= LINE_LOST_GRACE_MS) BreakForLostLine();
}

void CTransferRun::BreakForLostLine() {
  if (lineLostBreak.exchange(true)) return;
  if (control.lifecycle.Cancel()) ForwardCancel();
}

void CTransferRun::ForwardCancel() {
  if (!control.lifecycle.IsCancelled()) return;
  peerWake.Interrupt();
  if (!control.IsHostThread()) {
    if (!cancelForwarded.load() && !breakHeld.exchange(true)) {
      control.PostToWindow(WM_APPLY_BREAK, 0, 0);
    }
    return;
  }
  if (engine && !cancelForwarded.exchange(true)) engine->OnCancel();
}

void CTransferRun::ApplyHeldBreak() {
  if (breakHeld.exchange(false)) ForwardCancel();
}

CRunReport CTransferRun::TakeReport() {
  platform::CMutexLock guard(reportLock);
  return std::exchange(report, CRunReport{});
}

// ---------------------------------------------------------------------------------------------
// Host services: the run's own

// That thread's messages only; on the host's thread only what the control's own waits handle.
void CTransferRun::PumpMessages() {
  CheckLostLine();
  CheckIdle();
  ForwardCancel();
  if (control.IsHostThread()) {
    PELMORA_ASSERT_ON_THREAD(control.hostChecker);
    control.PumpForControl();
  } else {
    platform::PumpMessages();
  }
}

// On the worker the pause is made in pieces that end when a repaint a progress step held is
// due, so that it is posted on time; the pieces add up to the pause.
void CTransferRun::Pause(std::uint32_t milliseconds) {
  std::chrono::milliseconds left{milliseconds};
  for (;;) {
    control.PostDueRepaint();
    const std::chrono::milliseconds piece = std::min(left, UntilHeldRepaint());
    platform::Sleep(static_cast<std::uint32_t>(piece.count()));
    left -= piece;
    if (left.count() <= 0) return;
  }
}

// On the worker it blocks until an arrival the engine says may end the wait wakes it, the
// token is set, or the time is up. On the host's thread it goes on handling what that
// thread's waits handle (PumpForControl), since the arrivals that end it are delivered there.
// A wait ends early when the idle limit passes within it, and the run is broken off then.
void CTransferRun::WaitForPeer(std::uint32_t milliseconds) {
  CheckLostLine();
  CheckIdle();
  const std::shared_ptr<const CCancelToken>& token = request.cancel;
  const auto stop = [&token] { return token && token->IsCancelled(); };
  const auto timeout = LostLineBound(IdleBound(std::chrono::milliseconds(milliseconds)));
  if (!control.IsHostThread()) {
    WaitOnWorker(timeout, stop);
    CheckIdle();
    return;
  }
  PELMORA_ASSERT_ON_THREAD(control.hostChecker);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (peerWake.TakeWake() || stop()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      CheckIdle();
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    control.HostThreadPass([this, &stop] { return stop() || peerWake.HasWake(); },
                           std::max(std::chrono::milliseconds(1), std::min(left, HOST_WAIT_SLICE)));
  }
}

// The worker's wait, in pieces that end when a repaint a progress step held is due, so that
// it is posted on time.
void CTransferRun::WaitOnWorker(std::chrono::milliseconds timeout,
                                const std::function<bool()>& stop) {
  std::chrono::milliseconds left = timeout;
  for (;;) {
    control.PostDueRepaint();
    const std::chrono::milliseconds piece = std::min(left, UntilHeldRepaint());
    if (peerWake.Wait(piece, stop)) return;
    left -= piece;
    if (left.count() <= 0) return;
  }
}

// At least 1 ms; the longest wait there is when no repaint is held.
std::chrono::milliseconds CTransferRun::UntilHeldRepaint() const {
  const std::optional<std::int64_t> due = control.HeldRepaintUntil();
  if (!due) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(std::max<std::int64_t>(1, *due - NowMs()));
}

std::int64_t CTransferRun::NowMilliseconds() const { return NowMs(); }

std::int32_t CTransferRun::GetActiveTransfer() const { return control.lifecycle.ActiveCode(); }

// ---------------------------------------------------------------------------------------------
// Host services: the control's, which outlive a run

std::int32_t CTransferRun::SendBytes(const std::uint8_t* data, std::int32_t length) {
  return control.SendBytes(data, length);
}
std::int32_t CTransferRun::ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) {
  const std::int32_t count = control.ReceiveBytes(buffer, capacity);
  if (count > 0) NoteArrival();
  return count;
}
void CTransferRun::AwaitBytes(std::int32_t count) { control.AwaitBytes(count); }
std::string CTransferRun::ReceiveString() {
  std::string text = control.ReceiveString();
  if (!text.empty()) NoteArrival();
  return text;
}
void CTransferRun::FlushInput() { control.FlushInput(); }
bool CTransferRun::SendsLongNames() const { return control.SendsLongNames(); }
void CTransferRun::NoteExchange(const CExchangeNote& note) { control.NoteExchange(note); }
std::optional<std::uint8_t> CTransferRun::TakePendingPoll() {
  const std::optional<std::uint8_t> poll = control.serialPort.TakeKeptPoll();
  if (poll) NoteArrival();
  return poll;
}
std::uint32_t CTransferRun::TurnaroundMilliseconds(std::uint32_t prescribed) const {
  return control.TurnaroundMilliseconds(prescribed);
}
void CTransferRun::StepProgress() { control.StepProgress(); }
void CTransferRun::StepProgressBy(std::int32_t steps) { control.StepProgressBy(steps); }
void CTransferRun::SetProgressRange(std::int32_t recordCount) {
  control.SetProgressRange(recordCount);
}
void CTransferRun::ResetProgress() { control.ResetProgress(); }
void CTransferRun::SetProgressTotal(double total) { control.SetProgressTotal(total); }
void CTransferRun::Refresh() { control.Refresh(); }
void CTransferRun::NoteFileStarted(const CFileStart& start) { control.NoteFileStarted(start); }
bool CTransferRun::OpenReceiveFile(platform::CFile& file, const std::string& path) {
  return control.OpenReceiveFile(file, path);
}
std::int32_t CTransferRun::CommitReceiveFile(platform::CFile& file, std::string& path,
                                             std::int64_t modifiedTime) {
  return control.CommitReceiveFile(file, path, modifiedTime);
}
void CTransferRun::NoteFileReceived(const std::string& path) { control.NoteFileReceived(path); }
void CTransferRun::StartTimeout(std::uint32_t milliseconds) { control.StartTimeout(milliseconds); }
void CTransferRun::StopTimeout() { control.StopTimeout(); }
bool CTransferRun::IsTimeoutRunning() const { return control.IsTimeoutRunning(); }
void CTransferRun::ClearBhtData() { control.ClearBhtData(); }
void CTransferRun::SetBhtData(const std::string& data) { control.SetBhtData(data); }
std::int32_t CTransferRun::ReadBhtData(std::uint8_t* buffer, std::int32_t count) {
  return control.ReadBhtData(buffer, count);
}
void CTransferRun::AppendBhtData(const std::string& record, std::int32_t length) {
  control.AppendBhtData(record, length);
}
std::int32_t CTransferRun::GetBhtDataPosition() const { return control.GetBhtDataPosition(); }
void CTransferRun::SetBhtDataPosition(std::int32_t position) {
  control.SetBhtDataPosition(position);
}
std::string CTransferRun::GetBhtBufferText() const { return control.GetBhtBufferText(); }
void CTransferRun::SetBhtBufferText(const std::string& text) { control.SetBhtBufferText(text); }

}  // namespace pelmora
