// The control's transfer machinery: requests, workers, completions and arrival routing.
#include "control/pelmora_ctrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engines/engine_factory.h"
#include "platform/message_loop.h"

namespace pelmora {

namespace {

constexpr std::uint32_t EVENT_MASK = EV_RXCHAR | EV_CTS;  // 9
constexpr int TRANSMIT_STORE_SIZE = 10240;
constexpr int RECEIVE_STORE_SIZE = 10240;
// AddBHTFieldSize ignores sizes beyond this many.
constexpr std::size_t BHT_FIELD_LIMIT = 255;
constexpr int DESTROY_PUMP_PASSES = 55;
constexpr unsigned DESTROY_PUMP_PASS_MS = 10;
constexpr std::chrono::milliseconds WORKER_WAIT_SLICE{50};
constexpr char PARITY_LETTERS[] = {'N', 'O', 'E', 'M', 'S'};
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
  platform::MessageLong OnMessage(std::uint32_t message, platform::MessageParam wParam,
                                  platform::MessageLong lParam) override {
    PELMORA_ASSERT_ON_THREAD(control.hostChecker);
    return control.OnWindowMessage(message, wParam, lParam);
  }
  void OnDestroy() override {
    PELMORA_ASSERT_ON_THREAD(control.hostChecker);
    control.OnWindowDestroy();
  }

 private:
  CPelmoraCtrl& control;
};

CPelmoraCtrl::CPelmoraCtrl(CPelmoraEvents* events)
    : receiveQueue([this] { return serialPort.TakeReceived(); }),
      window(std::make_unique<CControlWindow>(*this)) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  this->events = events;
  window->Create();
  platform::CMutexLock guard(postLock);
  postTarget = window->Handle();
}

// A transfer still running is broken off first: the control's storage must outlive its worker.
CPelmoraCtrl::~CPelmoraCtrl() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.Abandon()) ForwardCancel();
  WaitForWorker();
  if (portOpen.load()) ClosePort();
  run.reset();
  window.reset();
}

// Until the worker has ended. The wait handles what the worker's end may depend on: the
// messages sent to this thread (arrivals, the line's loss), the timeout, and a break the
// worker held back for this thread (a BHT receive armed after the break came), which a posted
// message would bring only to the host's own loop.
void CPelmoraCtrl::WaitForWorker() {
  if (!run) return;
  CTransferRun& running = *run;
  while (!lifecycle.IsIdle()) {
    HostThreadPass([this, &running] { return lifecycle.IsIdle() || running.IsBreakHeld(); },
                   WORKER_WAIT_SLICE);
  }
  running.Join();
}

void CPelmoraCtrl::SetEventSink(CPelmoraEvents* sink) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  events = sink;
}

platform::WindowHandle CPelmoraCtrl::GetWindowHandle() const {
  return window ? window->Handle() : 0;
}

void CPelmoraCtrl::DestroyWindow() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (window) window->Destroy();
}

// Between transfers.
bool CPelmoraCtrl::SetPortDevice(std::int32_t number, const std::string& device) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  return serialPort.PortMap().SetDevice(number, device);
}

// Between transfers.
bool CPelmoraCtrl::SetReceivePolicy(const CReceivePolicy& policy) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  receiveTargets.SetPolicy(policy);
  return true;
}

std::vector<CReceivedFile> CPelmoraCtrl::GetReceivedFiles() const { return receiveTargets.Files(); }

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

std::uint32_t CPelmoraCtrl::TurnaroundMilliseconds(std::uint32_t prescribed) const {
  const std::int32_t length = turnaround.load();
  return length == TURNAROUND_AS_PRESCRIBED ? prescribed : static_cast<std::uint32_t>(length);
}

bool CPelmoraCtrl::SetLineRate(std::int32_t bitsPerSecond) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  if (bitsPerSecond != LINE_RATE_FROM_PROPERTY &&
      (bitsPerSecond < 1 || bitsPerSecond > LINE_RATE_HIGHEST)) {
    return false;
  }
  hostLineRate = bitsPerSecond;
  return true;
}

bool CPelmoraCtrl::SetKeepPendingPoll(bool on) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  keepPendingPoll = on;
  return true;
}

bool CPelmoraCtrl::SetLongNames(bool on) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  longNames = on;
  return true;
}

bool CPelmoraCtrl::SetProgressRepaints(bool on) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  progressRepaints = on;
  return true;
}

bool CPelmoraCtrl::SetExchangeObserver(std::function<void(const CExchangeNote&)> observer) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  exchangeObserver = std::move(observer);
  return true;
}

// On the worker thread; the observer does not change while a transfer runs.
void CPelmoraCtrl::NoteExchange(const CExchangeNote& note) {
  if (exchangeObserver) exchangeObserver(note);
}

bool CPelmoraCtrl::SetHardwareFlow(bool on) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return false;
  serialPort.SetHardwareFlow(on);
  hardwareFlow = on;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::int32_t CPelmoraCtrl::BeginSendFile(const std::string& szPathToFile, std::int32_t nProtocol) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return BeginTransfer(szPathToFile, nProtocol, DIRECTION_SEND, false);
}

std::int32_t CPelmoraCtrl::BeginReceiveFile(const std::string& szPathToFile,
                                            std::int32_t nProtocol) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return BeginTransfer(szPathToFile, nProtocol, DIRECTION_RECEIVE, false);
}

std::int32_t CPelmoraCtrl::BeginSendBHT() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return BeginTransfer(std::string(), TRANSFER_BHT, DIRECTION_SEND, true);
}

std::int32_t CPelmoraCtrl::BeginReceiveBHT() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return BeginTransfer(std::string(), TRANSFER_BHT_BUFFER, DIRECTION_RECEIVE, true);
}

// The BHTBuffer variants are decided only once the request is accepted: a busy control leaves
// BHTBuffer alone. Without its window the control could report nothing, so it accepts nothing.
// The previous run has already made the control idle; its worker is let finish and what it
// reported is applied before the new request takes the name and the lists.
std::int32_t CPelmoraCtrl::BeginTransfer(const std::string& path, std::int32_t code,
                                         std::int32_t direction, bool useBuffer) {
  if (GetWindowHandle() == 0) return RESULT_NOT_HANDLED;
  if (!lifecycle.Begin(code, direction)) return RESULT_BUSY;
  if (useBuffer && direction == DIRECTION_RECEIVE) {
    platform::CMutexLock guard(bhtLock);
    bhtBufferText.clear();
  }
  if (run) run->Join();
  ApplyReport();
  CTransferRequest request;
  request.code = code;
  request.path = path;
  request.transmissionName = transmissionName;
  request.batchFiles = yModemFiles;
  request.fieldSizes = bhtFieldSizes;
  request.xModem = xModemSettings;
  request.cancel = lifecycle.Token();
  const bool rateFromHost = hostLineRate != LINE_RATE_FROM_PROPERTY;
  const std::int64_t idleLimitMs = static_cast<std::int64_t>(idleTimeoutSeconds) * 1000;
  const CRunLine line{
      portNumber, rateFromHost ? hostLineRate : baudRate, dataBits, parity, stopBits, rateFromHost,
      idleLimitMs};
  const CEngineScope scope = toolProtocols ? CEngineScope::TOOL : CEngineScope::AUTOMATION;
  run = std::make_unique<CTransferRun>(*this, std::move(request), CreateEngine(code, scope),
                                       direction, line, useBuffer);
  if (!run->Create()) {
    run.reset();
    lifecycle.Withdraw();
    return RESULT_NOT_HANDLED;
  }
  serialPort.SetOwnerWindow(GetWindowHandle());
  run->Resume();
  return RESULT_OK;
}

// The run is over (the control is idle: its worker wrote the report before): what a receive
// reported replaces the name and the YModem list, once.
void CPelmoraCtrl::ApplyReport() {
  if (!run) return;
  CRunReport report = run->TakeReport();
  if (!report.received) return;
  transmissionName = std::move(report.receive.transmissionName);
  yModemFiles = std::move(report.receive.receivedFiles);
}

// Any thread. The lock keeps the window alive for the post: the host's thread clears the
// target under it before the window is destroyed.
bool CPelmoraCtrl::PostToWindow(std::uint32_t message, platform::MessageParam wParam,
                                platform::MessageLong lParam) {
  platform::CMutexLock guard(postLock);
  return platform::PostWindowMessage(postTarget, message, wParam, lParam);
}

// Worker.
void CPelmoraCtrl::ZeroProgress() {
  progressTotal = 0.0;
  progressCount = 0;
  progressBarWidth = 0.0f;
  Refresh();
}

// Worker, with the settings of the request. Values outside the property ranges (possible only
// through loaded state) are refused here, which the worker reports as 43.
bool CPelmoraCtrl::OpenPort(CTransferRun& opening) {
  if (portOpen.load()) return true;
  const CRunLine& line = opening.Line();
  const bool rateAllowed = line.rateFromHost
                               ? line.baudRate >= 1 && line.baudRate <= LINE_RATE_HIGHEST
                               : IsKnownRate(line.baudRate);
  if (!rateAllowed || line.parity < 0 || line.parity > 4 || line.dataBits < 5 ||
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
  CTransferEngine* engine = opening.Engine();
  if (engine && engine->TakesArrivalsOnAnyThread()) {
    serialPort.SetArrivalHandler([&opening] { opening.HandArrivals(); });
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

// Worker, or the host's thread while the window or the control goes.
bool CPelmoraCtrl::ClosePort() {
  if (portOpen.exchange(false)) serialPort.StopEventThread();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Window messages

platform::MessageLong CPelmoraCtrl::OnWindowMessage(std::uint32_t message,
                                                    platform::MessageParam wParam,
                                                    platform::MessageLong lParam) {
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
      FireCompletion(message, static_cast<std::int32_t>(wParam),
                     static_cast<std::uint32_t>(lParam));
      return 0;
    case WM_APPLY_BREAK:
      if (run) run->ApplyHeldBreak();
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

// The completion of the last run: its report is applied first, so the event's handler sees
// the received name and list. A transfer broken off by the window's destruction reports
// nothing, even when its completion arrives while the destruction still pumps messages.
void CPelmoraCtrl::FireCompletion(std::uint32_t message, std::int32_t argument,
                                  std::uint32_t serial) {
  if (lifecycle.IsIdle()) ApplyReport();  // complete once the worker has gone idle
  if (!events || !lifecycle.IsReported(serial)) return;
  if (message == WM_SEND_DONE) {
    events->OnEndSendTransmission(argument);
  } else if (message == WM_RECEIVE_DONE) {
    events->OnEndRecTransmission(argument);
  } else {
    events->OnErrorTransmission(argument);
  }
}

// Routes the channel's notification to the running engine. Between transfers it is the host's
// OnCommEvent; inside one of the control's own waits that event is posted on, so that a host
// handler runs only from the host's own loop. The channel hears first that its notice is
// handled, so bytes that come while the engine takes these are notified again.
void CPelmoraCtrl::OnBytesArrived(platform::MessageParam wParam, platform::MessageLong lParam) {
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
  if (wParam != 1 || code == RESULT_BUSY || !run || !run->Engine()) return;  // starting
  run->HandArrivals();
}

// The channel's WM_LINE_LOST. A BHT receive runs in the arrival handlers, which have already
// taken every byte that came: it is broken off at once. The engines that run on the worker
// are broken there, once they have had the grace to take what came before (PumpMessages).
void CPelmoraCtrl::OnLineLost() {
  if (lifecycle.IsIdle() || !run) return;
  run->NoteLineLost();
  if (run->Engine() && run->Engine()->RunsOnHostThread()) run->BreakForLostLine();
}

void CPelmoraCtrl::BreakTransmission() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.Cancel()) return;
  ForwardCancel();
  PumpMessages();
}

// WM_DESTROY of the control's window, while the window still exists.
void CPelmoraCtrl::OnWindowDestroy() {
  {
    platform::CMutexLock guard(postLock);
    postTarget = 0;
  }
  AbandonTransfer();
}

// Also a transfer whose worker has just gone idle is abandoned: its completion may still be
// queued, and is dropped when it arrives.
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

// Tells the running engine that its transfer's token is set, once.
void CPelmoraCtrl::ForwardCancel() {
  if (run) run->ForwardCancel();
}

// ---------------------------------------------------------------------------------------------
// Forwarding methods (busy rule: nothing while a transfer runs or starts)

void CPelmoraCtrl::ClearBHTFieldsCounter() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle()) bhtFieldSizes.clear();
}

void CPelmoraCtrl::AddBHTFieldSize(std::int32_t FieldSize) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle() && bhtFieldSizes.size() < BHT_FIELD_LIMIT) {
    bhtFieldSizes.push_back(FieldSize);
  }
}

void CPelmoraCtrl::ClearYModemFiles() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle()) yModemFiles.clear();
}

// 0 and the path added, 1 when the list already holds more than 200 paths, -1 while a
// transfer runs.
std::int32_t CPelmoraCtrl::AddYModemFile(const std::string& PathToFile) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return -1;
  if (yModemFiles.size() > YMODEM_LIST_LIMIT) return 1;
  yModemFiles.push_back(PathToFile);
  return 0;
}

// The list's length (after a YModem receive, the files it received completely).
std::int32_t CPelmoraCtrl::GetCountYModemFiles() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle()) return 0;
  return static_cast<std::int32_t>(yModemFiles.size());
}

// The 0-based Index'th path, empty when out of range.
std::string CPelmoraCtrl::GetYModemFile(std::int32_t Index) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!lifecycle.IsIdle() || Index < 0 || static_cast<std::size_t>(Index) >= yModemFiles.size()) {
    return std::string();
  }
  return yModemFiles[static_cast<std::size_t>(Index)];
}

}  // namespace pelmora
