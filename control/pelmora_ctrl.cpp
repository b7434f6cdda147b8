// The control's transfer machinery: requests, workers, completions and arrival routing.
#include "control/pelmora_ctrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engines/engine_factory.h"
#include "platform/message_loop.h"
#include "platform/timer_resolution.h"

namespace pelmora {

namespace {

constexpr std::uint32_t EVENT_MASK = EV_RXCHAR | EV_CTS;  // 9
constexpr int TRANSMIT_STORE_SIZE = 10240;
constexpr int RECEIVE_STORE_SIZE = 10240;
constexpr int DIRECTION_SEND = 1;
constexpr int DIRECTION_RECEIVE = 2;
// AddBHTFieldSize ignores sizes beyond this many.
constexpr std::size_t BHT_FIELD_LIMIT = 255;
constexpr int DESTROY_PUMP_PASSES = 55;
constexpr unsigned DESTROY_PUMP_PASS_MS = 10;
constexpr std::chrono::milliseconds WORKER_WAIT_SLICE{50};
constexpr char PARITY_LETTERS[] = {'N', 'O', 'E', 'M', 'S'};
// A lost line breaks a worker-driven engine this long after the channel reported it, so that
// the bytes that arrived before (already handed over) are still taken and written.
constexpr std::int64_t LINE_LOST_GRACE_MS = 300;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsKnownRate(std::int32_t rate) {
  return std::find(std::begin(BAUD_RATES), std::end(BAUD_RATES), rate) != std::end(BAUD_RATES);
}

}  // namespace

// The control's own message window: arrivals, completions and repaint requests land here.
class CPelmoraCtrl::CControlWindow : public platform::CMessageWindow {
 public:
  explicit CControlWindow(CPelmoraCtrl& control) : control(control) {}
  ~CControlWindow() override { Destroy(); }

 protected:
  // Runs on the host's thread.
  platform::MessageLong OnMessage(std::uint32_t message, platform::MessageParam wParam,
                                  platform::MessageLong lParam) override {
    return control.OnWindowMessage(message, wParam, lParam);
  }
  // Runs on the host's thread.
  void OnDestroy() override { control.OnWindowDestroy(); }

 private:
  CPelmoraCtrl& control;
};

// Runs on the host's thread.
CPelmoraCtrl::CPelmoraCtrl(CPelmoraEvents* events)
    : receiveQueue([this] { return serialPort.TakeReceived(); }),
      events(events),
      window(std::make_unique<CControlWindow>(*this)) {
  hostChecker.Bind();
  window->Create();
  std::lock_guard<std::mutex> guard(postLock);
  postTarget = window->Handle();
}

// Runs on the host's thread. A transfer still running is broken off first: the control's
// storage must outlive its worker.
CPelmoraCtrl::~CPelmoraCtrl() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.Abandon()) ForwardCancel();
  WaitForWorker();
  if (portOpen.load()) ClosePort();
  window.reset();
}

// Runs on the host's thread: until the worker has ended. The wait handles what the worker's
// end may depend on: the messages sent to this thread (arrivals, the line's loss), the
// timeout, and a break the worker held back for this thread (a BHT receive armed after the
// break came), which a posted message would bring only to the host's own loop.
void CPelmoraCtrl::WaitForWorker() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!workerThread) return;
  while (!lifecycle.IsIdle()) {
    HostThreadPass([this] { return lifecycle.IsIdle() || breakHeld.load(); }, WORKER_WAIT_SLICE);
  }
  workerThread->Join();
}

void CPelmoraCtrl::SetEventSink(CPelmoraEvents* sink) { events = sink; }

platform::WindowHandle CPelmoraCtrl::GetWindowHandle() const {
  return window ? window->Handle() : 0;
}

// Runs on the host's thread.
void CPelmoraCtrl::DestroyWindow() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (window) window->Destroy();
}

// Runs on the host's thread, between transfers.
bool CPelmoraCtrl::SetPortDevice(std::int32_t number, const std::string& device) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  return serialPort.PortMap().SetDevice(number, device);
}

// Runs on the host's thread, between transfers.
bool CPelmoraCtrl::SetReceivePolicy(const CReceivePolicy& policy) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  receiveTargets.SetPolicy(policy);
  return true;
}

// Any thread.
std::vector<CReceivedFile> CPelmoraCtrl::GetReceivedFiles() const { return receiveTargets.Files(); }

// Runs on the host's thread.
bool CPelmoraCtrl::SetTurnaround(std::int32_t milliseconds) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  if (milliseconds != TURNAROUND_AS_PRESCRIBED &&
      (milliseconds < 0 || milliseconds > TURNAROUND_LONGEST_MS)) {
    return false;
  }
  turnaround = milliseconds;
  return true;
}

// Any thread.
std::uint32_t CPelmoraCtrl::TurnaroundMilliseconds(std::uint32_t prescribed) const {
  const std::int32_t length = turnaround.load();
  return length == TURNAROUND_AS_PRESCRIBED ? prescribed : static_cast<std::uint32_t>(length);
}

// Runs on the host's thread.
bool CPelmoraCtrl::SetLongNames(bool on) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  longNames = on;
  return true;
}

// Runs on the host's thread.
bool CPelmoraCtrl::SetExchangeObserver(std::function<void(const CExchangeNote&)> observer) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  exchangeObserver = std::move(observer);
  return true;
}

// Runs on the worker thread; the observer does not change while a transfer runs.
void CPelmoraCtrl::NoteExchange(const CExchangeNote& note) {
  if (exchangeObserver) exchangeObserver(note);
}

// Runs on the host's thread.
bool CPelmoraCtrl::SetHardwareFlow(bool on) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  serialPort.SetHardwareFlow(on);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Requests

// Runs on the host's thread.
std::int32_t CPelmoraCtrl::BeginSendFile(const std::string& szPathToFile, std::int32_t nProtocol) {
  return BeginTransfer(szPathToFile, nProtocol, DIRECTION_SEND, false);
}

// Runs on the host's thread.
std::int32_t CPelmoraCtrl::BeginReceiveFile(const std::string& szPathToFile,
                                            std::int32_t nProtocol) {
  return BeginTransfer(szPathToFile, nProtocol, DIRECTION_RECEIVE, false);
}

// Runs on the host's thread.
std::int32_t CPelmoraCtrl::BeginSendBHT() {
  return BeginTransfer(std::string(), TRANSFER_BHT, DIRECTION_SEND, true);
}

// Runs on the host's thread.
std::int32_t CPelmoraCtrl::BeginReceiveBHT() {
  return BeginTransfer(std::string(), TRANSFER_BHT_BUFFER, DIRECTION_RECEIVE, true);
}

// Runs on the host's thread.
// The BHTBuffer variants are decided only once the request is accepted: a busy control leaves
// bhtUseBuffer and BHTBuffer alone. Without its window the control could report nothing, so
// it accepts nothing.
std::int32_t CPelmoraCtrl::BeginTransfer(const std::string& path, std::int32_t code,
                                         std::int32_t direction, bool useBuffer) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (GetWindowHandle() == 0) return RESULT_NOT_HANDLED;
  if (!lifecycle.Begin(code, direction)) return RESULT_BUSY;
  if (useBuffer) {
    bhtUseBuffer = true;
    if (direction == DIRECTION_RECEIVE) {
      std::lock_guard<std::mutex> guard(bhtLock);
      bhtBufferText.clear();
    }
  }
  // The previous worker has already made the control idle; let its thread finish.
  if (workerThread) workerThread->Join();
  engine = CreateEngine(code);
  request = CTransferRequest{};
  request.code = code;
  request.path = path;
  request.transmissionName = transmissionName;
  request.batchFiles = yModemFiles;
  request.fieldSizes = bhtFieldSizes;
  request.cancel = lifecycle.Token();
  requestLine = {portNumber, baudRate, dataBits, parity, stopBits};
  lineLostAt = 0;
  lineLostBreak = false;
  breakHeld = false;
  cancelForwarded = false;
  peerWake.Reset();
  workerThread = std::make_unique<platform::CThread>();
  if (!workerThread->Create([this, direction] { RunWorker(direction); })) {
    workerThread.reset();
    lifecycle.Withdraw();
    bhtUseBuffer = false;
    return RESULT_NOT_HANDLED;
  }
  serialPort.SetOwnerWindow(GetWindowHandle());
  workerThread->Resume();
  return RESULT_OK;
}

// Runs on the worker thread: the thread procedure of both directions. The control is idle
// before the completion is posted, so that the completion's handler may begin the next
// transfer; what it reports was taken before.
void CPelmoraCtrl::RunWorker(std::int32_t direction) {
  workerChecker.Bind();
  const platform::CTimerResolution fineSleeps;  // Windows: the short pauses keep their length
  const std::int32_t result = direction == DIRECTION_SEND ? SendWorker() : ReceiveWorker();
  bhtUseBuffer = false;
  const CTransferEnd end = lifecycle.Finish();
  if (end.reported) PostCompletion(result, end);
  workerChecker.Unbind();
}

// Runs on the worker thread.
void CPelmoraCtrl::PostCompletion(std::int32_t result, const CTransferEnd& end) {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  const auto tag = static_cast<platform::MessageLong>(end.serial);
  if (result != RESULT_OK) {
    PostToWindow(WM_TRANSFER_ERROR, static_cast<platform::MessageParam>(result), tag);
  } else if (end.direction == DIRECTION_SEND) {
    PostToWindow(WM_SEND_DONE, static_cast<platform::MessageParam>(end.code), tag);
  } else if (end.direction == DIRECTION_RECEIVE) {
    PostToWindow(WM_RECEIVE_DONE, static_cast<platform::MessageParam>(end.code), tag);
  }
}

// Any thread. The lock keeps the window alive for the post: the host's thread clears the
// target under it before the window is destroyed.
bool CPelmoraCtrl::PostToWindow(std::uint32_t message, platform::MessageParam wParam,
                                platform::MessageLong lParam) {
  std::lock_guard<std::mutex> guard(postLock);
  return platform::PostWindowMessage(postTarget, message, wParam, lParam);
}

// Runs on the worker thread.
void CPelmoraCtrl::ZeroProgress() {
  progressTotal = 0.0;
  progressCount = 0;
  progressBarWidth = 0.0f;
  Refresh();
}

// Runs on the worker thread. A code no engine serves is not handled in either direction: the
// port was opened and is closed again.
std::int32_t CPelmoraCtrl::SendWorker() {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  ZeroProgress();
  if (!OpenPort()) {
    ClosePort();
    return RESULT_PORT_FAILED;
  }
  std::int32_t result = RESULT_NOT_HANDLED;
  if (engine) {
    lifecycle.Run();
    result = engine->Send(*this, request);
  }
  lifecycle.End();
  result = ResultOfRun(result);
  ClosePort();
  ZeroProgress();
  return result;
}

// Runs on the worker thread. What the engine does not report stays as it was: the report
// starts from the request's name and the control's YModem list.
std::int32_t CPelmoraCtrl::ReceiveWorker() {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  ZeroProgress();
  receiveTargets.BeginRun();
  if (!OpenPort()) {
    ClosePort();
    return RESULT_PORT_FAILED;
  }
  std::int32_t result = RESULT_NOT_HANDLED;
  if (engine) {
    CReceiveReport report;
    report.transmissionName = request.transmissionName;
    report.receivedFiles = request.batchFiles;
    lifecycle.Run();
    result = engine->Receive(*this, request, report);
    transmissionName = report.transmissionName;
    yModemFiles = report.receivedFiles;
  }
  lifecycle.End();
  receiveTargets.EndRun();  // the engine has closed its files
  result = ResultOfRun(result);
  ClosePort();
  ZeroProgress();
  PumpMessages();
  return result;
}

// Runs on the worker thread, before the port closes. A run that failed on a line that went
// away failed because of it: the port cannot be used (43). A run that had already succeeded
// stands.
std::int32_t CPelmoraCtrl::ResultOfRun(std::int32_t engineResult) const {
  if (engineResult != RESULT_OK && serialPort.IsLineLost()) return RESULT_PORT_FAILED;
  return engineResult;
}

// Runs on the worker thread, with the settings of the request. Values outside the property ranges
// (possible only through loaded state) are refused here, which the worker reports as 43.
bool CPelmoraCtrl::OpenPort() {
  PELMORA_ASSERT_ON_THREAD(workerChecker);
  if (portOpen.load()) return true;
  const CRequestLine line = requestLine;
  if (!IsKnownRate(line.baudRate) || line.parity < 0 || line.parity > 4 || line.dataBits < 5 ||
      line.dataBits > 8 || line.stopBits < 0 || line.stopBits > 2) {
    return false;
  }
  if (!serialPort.Open(line.portNumber, line.baudRate, PARITY_LETTERS[line.parity], line.dataBits,
                       line.stopBits, EVENT_MASK, TRANSMIT_STORE_SIZE, RECEIVE_STORE_SIZE)) {
    return false;
  }
  receiveQueue.ClearRemainder();
  // An engine that takes arrivals on any thread hears of them on the channel's event thread;
  // every open sets the handler, so none is left over from an earlier transfer.
  if (engine && engine->TakesArrivalsOnAnyThread()) {
    serialPort.SetArrivalHandler([this] { HandArrivalsToEngine(); });
  } else {
    serialPort.SetArrivalHandler({});
  }
  if (!serialPort.StartEventThread()) {
    serialPort.Release();
    return false;
  }
  portOpen = true;
  return true;
}

// Runs on the worker thread, or on the host's thread while the window or the control goes.
bool CPelmoraCtrl::ClosePort() {
  if (portOpen.exchange(false)) serialPort.StopEventThread();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Window messages

// Runs on the host's thread.
platform::MessageLong CPelmoraCtrl::OnWindowMessage(std::uint32_t message,
                                                    platform::MessageParam wParam,
                                                    platform::MessageLong lParam) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  switch (message) {
    case WM_BYTES_ARRIVED:
      OnBytesArrived(wParam, lParam);
      return 0;
    case WM_LINE_LOST:
      OnLineLost();
      return 0;
    case WM_SEND_DONE:
    case WM_RECEIVE_DONE:
    case WM_TRANSFER_ERROR:
      // A transfer broken off by the window's destruction reports nothing, even when its
      // completion arrives while the destruction still pumps messages.
      FireCompletion(message, static_cast<std::int32_t>(wParam),
                     static_cast<std::uint32_t>(lParam));
      return 0;
    case WM_APPLY_BREAK:
      ApplyHeldBreak();
      return 0;
    case WM_DEFERRED_COMM_EVENT:
      if (events) {
        events->OnCommEvent(static_cast<std::int32_t>(wParam), static_cast<std::int32_t>(lParam));
      }
      return 0;
    case WM_REPAINT_REQUEST:
      repaintPending = false;
      if (events) events->OnRepaintRequested();
      return 0;
    default:
      return 0;
  }
}

// Runs on the host's thread.
void CPelmoraCtrl::FireCompletion(std::uint32_t message, std::int32_t argument,
                                  std::uint32_t serial) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!events || !lifecycle.IsReported(serial)) return;
  if (message == WM_SEND_DONE) {
    events->OnEndSendTransmission(argument);
  } else if (message == WM_RECEIVE_DONE) {
    events->OnEndRecTransmission(argument);
  } else {
    events->OnErrorTransmission(argument);
  }
}

// Runs on the host's thread: routes the channel's notification to the running engine. Between
// transfers it is the host's OnCommEvent; inside one of the control's own waits that event
// is posted on, so that a host handler runs only from the host's own loop. The channel hears
// first that its notice is handled, so bytes that come while the engine takes these are
// notified again.
void CPelmoraCtrl::OnBytesArrived(platform::MessageParam wParam, platform::MessageLong lParam) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  serialPort.NoteArrivalHandled();
  const std::int32_t code = lifecycle.ActiveCode();
  if (code == 0) {
    if (ownWaitDepth > 0) {
      PostToWindow(WM_DEFERRED_COMM_EVENT, wParam, lParam);
    } else if (events) {
      events->OnCommEvent(static_cast<std::int32_t>(wParam), static_cast<std::int32_t>(lParam));
    }
    return;
  }
  if (wParam != 1 || code == RESULT_BUSY || !engine) return;  // starting: nothing runs yet
  HandArrivalsToEngine();
}

// Runs on the thread arrivals are delivered on (the host's, or the channel's event thread for
// an engine that takes arrivals on any thread): the engine takes the bytes, and its answer
// ends the worker's wait pass.
void CPelmoraCtrl::HandArrivalsToEngine() {
  if (engine->OnBytesArrived()) peerWake.Wake();
}

// Runs on the host's thread (the channel's WM_LINE_LOST). A BHT receive runs in the arrival
// handlers, which have already taken every byte that came: it is broken off at once. The
// engines that run on the worker are broken there, once they have had LINE_LOST_GRACE_MS to
// take what came before (PumpMessages).
void CPelmoraCtrl::OnLineLost() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle()) return;
  std::int64_t none = 0;
  lineLostAt.compare_exchange_strong(none, NowMs());
  if (engine && engine->RunsOnHostThread()) BreakForLostLine();
}

// Runs on the calling thread of PumpMessages: breaks the running engine once the grace after
// a lost line has passed. Does not wait for the host's thread to hear of the loss.
void CPelmoraCtrl::CheckLostLine() {
  if (lifecycle.IsIdle() || !serialPort.IsLineLost()) return;
  if (lineLostBreak.load()) {
    // No answer can come over a line that is gone: a wait for one (a BHT closing wait) ends.
    if (IsTimeoutRunning()) StopTimeout();
    return;
  }
  std::int64_t none = 0;
  lineLostAt.compare_exchange_strong(none, NowMs());
  if (NowMs() - lineLostAt.load() >= LINE_LOST_GRACE_MS) BreakForLostLine();
}

// Runs on the host's thread or the worker: breaks the running engine once for a lost line.
void CPelmoraCtrl::BreakForLostLine() {
  if (lineLostBreak.exchange(true)) return;
  if (lifecycle.Cancel()) ForwardCancel();
}

// Runs on the host's thread: the break the worker held back, once.
void CPelmoraCtrl::ApplyHeldBreak() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (breakHeld.exchange(false)) ForwardCancel();
}

// Runs on the host's thread.
void CPelmoraCtrl::BreakTransmission() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.Cancel()) return;
  ForwardCancel();
  PumpMessages();
}

// Runs on the host's thread (WM_DESTROY of the control's window), while the window still exists.
void CPelmoraCtrl::OnWindowDestroy() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  {
    std::lock_guard<std::mutex> guard(postLock);
    postTarget = 0;
  }
  AbandonTransfer();
}

// Runs on the host's thread. Also a transfer whose worker has just gone idle is abandoned:
// its completion may still be queued, and is dropped when it arrives.
void CPelmoraCtrl::AbandonTransfer() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.Abandon()) {
    ForwardCancel();
    PumpMessages();
    for (int pass = 0; pass < DESTROY_PUMP_PASSES; ++pass) {
      PumpMessages();
      platform::Sleep(DESTROY_PUMP_PASS_MS);
    }
  }
  if (portOpen.load()) ClosePort();
}

// Any thread: tells the running engine that its transfer's token is set, once, on the host's
// thread. From the worker (a lost line found in its waits) the cancel is handed to the host's
// thread: WM_APPLY_BREAK, or the host's own wait on the worker. The wait for the peer ends
// at once either way.
void CPelmoraCtrl::ForwardCancel() {
  if (!lifecycle.IsCancelled()) return;
  peerWake.Interrupt();
  if (std::this_thread::get_id() != hostThread) {
    if (!cancelForwarded.load() && !breakHeld.exchange(true)) PostToWindow(WM_APPLY_BREAK, 0, 0);
    return;
  }
  if (engine && !cancelForwarded.exchange(true)) engine->OnCancel();
}

// ---------------------------------------------------------------------------------------------
// Forwarding methods (busy rule: nothing while a transfer runs or starts)

// Runs on the host's thread.
void CPelmoraCtrl::ClearBHTFieldsCounter() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle()) bhtFieldSizes.clear();
}

// Runs on the host's thread.
void CPelmoraCtrl::AddBHTFieldSize(std::int32_t FieldSize) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle() && bhtFieldSizes.size() < BHT_FIELD_LIMIT) {
    bhtFieldSizes.push_back(FieldSize);
  }
}

// Runs on the host's thread.
void CPelmoraCtrl::ClearYModemFiles() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle()) yModemFiles.clear();
}

// Runs on the host's thread: 0 and the path added, 1 when the list already holds more than
// 200 paths, -1 while a transfer runs.
std::int32_t CPelmoraCtrl::AddYModemFile(const std::string& PathToFile) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return -1;
  if (yModemFiles.size() > YMODEM_LIST_LIMIT) return 1;
  yModemFiles.push_back(PathToFile);
  return 0;
}

// Runs on the host's thread: the list's length (after a YModem receive, the files it
// received completely).
std::int32_t CPelmoraCtrl::GetCountYModemFiles() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return 0;
  return static_cast<std::int32_t>(yModemFiles.size());
}

// Runs on the host's thread: the 0-based Index'th path, empty when out of range.
std::string CPelmoraCtrl::GetYModemFile(std::int32_t Index) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle() || Index < 0 || static_cast<std::size_t>(Index) >= yModemFiles.size()) {
    return std::string();
  }
  return yModemFiles[static_cast<std::size_t>(Index)];
}

}  // namespace pelmora
