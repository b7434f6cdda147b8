// CPelmoraCtrl: the control a host places: its properties, methods, events and painting. It
// accepts one transfer request at a time and makes a CTransferRun for it (the worker, the
// engine, the run's flags, the CTransferHost the engine sees); the run's outcome comes back as
// exactly one event on the host's thread, and what a receive reports (the received name, the
// received list) is applied there too.
//
// Thread rules:
//   - The host's thread creates the control, calls every public method unless its comment
//     says "any thread", runs the message handlers and fires the events. It must process
//     messages (platform::RunMessageLoop or PumpMessages) for arrivals and completions to be
//     delivered. Members and functions marked GUARDED_BY(hostChecker) / REQUIRES(hostChecker)
//     belong to it; clang's thread-safety analysis checks the rule, debug builds check it at
//     run time (PELMORA_ASSERT_ON_THREAD).
//   - The run's worker and the channel's event thread use the services below that say "any
//     thread" (the line, progress, the BHT data, the received-file records) and the worker
//     parts the run reaches as a friend (opening and closing the port, the lifecycle).
//   - Locks: each guards what its GUARDED_BY names; none is held across a wait or a pump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/one_shot_timeout.h"
#include "control/pelmora_events.h"
#include "control/property_exchange.h"
#include "control/receive_policy.h"
#include "control/receive_queue.h"
#include "control/receive_targets.h"
#include "control/repaint_pacer.h"
#include "control/transfer_lifecycle.h"
#include "control/transfer_run.h"
#include "platform/annotated_mutex.h"
#include "platform/canvas.h"
#include "platform/message_window.h"
#include "platform/thread.h"
#include "platform/thread_checker.h"
#include "serial/serial_port.h"
#include "transfer/bht_data.h"
#include "transfer/transfer_codes.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// The automation error for a refused property value (error 380).
constexpr std::uint32_t CTL_E_INVALIDPROPERTYVALUE = 0x800A017C;

struct CPropertyResult {
  std::uint32_t scode = 0;  // 0: accepted
  std::string description;  // UTF-8; empty: the standard text for scode
  bool Accepted() const { return scode == 0; }
};

// Window messages of the control's own message window.
constexpr std::uint32_t WM_RECEIVE_DONE = platform::FIRST_USER_MESSAGE + 20;    // 0x0414
constexpr std::uint32_t WM_SEND_DONE = platform::FIRST_USER_MESSAGE + 21;       // 0x0415
constexpr std::uint32_t WM_TRANSFER_ERROR = platform::FIRST_USER_MESSAGE + 22;  // 0x0416
constexpr std::uint32_t WM_REPAINT_REQUEST =
    platform::FIRST_USER_MESSAGE + 40;  // coalesced repaints
// A cancel the worker found (a lost line), for the host's thread to hand to the engine.
constexpr std::uint32_t WM_APPLY_BREAK = platform::FIRST_USER_MESSAGE + 41;
// The channel's notification between transfers that came inside one of the control's own
// waits: the host's OnCommEvent, from the host's own loop.
constexpr std::uint32_t WM_DEFERRED_COMM_EVENT = platform::FIRST_USER_MESSAGE + 42;

// Rate table of the BaudRate property: index -> bit/s.
constexpr std::int32_t BAUD_RATES[] = {110,   300,   600,   1200,  2400,   4800,   9600,
                                       14400, 19200, 38400, 57600, 115200, 128000, 256000};
constexpr std::int32_t BAUD_RATE_COUNT = 14;

// The BaudRate index of a rate in bit/s, or -1 when the table does not hold it.
constexpr std::int32_t BaudIndexOf(std::int32_t bitsPerSecond) {
  for (std::int32_t index = 0; index < BAUD_RATE_COUNT; ++index) {
    if (BAUD_RATES[index] == bitsPerSecond) return index;
  }
  return -1;
}
static_assert(BaudIndexOf(115200) == 11 && BaudIndexOf(19200) == 8 && BaudIndexOf(1) == -1);

// SetLineRate: the highest rate a host may set (bit/s), and the value that leaves the rate to the
// BaudRate property.
constexpr std::int32_t LINE_RATE_HIGHEST = 4000000;
constexpr std::int32_t LINE_RATE_FROM_PROPERTY = 0;

// AddYModemFile refuses a new path once the list holds more than this many: a batch holds at
// most YMODEM_LIST_LIMIT + 1 paths.
constexpr std::size_t YMODEM_LIST_LIMIT = 200;

// SetTurnaround: the protocols' own turnaround pauses, and the longest fixed one. A longer gap
// before an answer would come close to the peers' one-second waits for it.
constexpr std::int32_t TURNAROUND_AS_PRESCRIBED = -1;
constexpr std::int32_t TURNAROUND_LONGEST_MS = 100;

class CPelmoraCtrl {
 public:
  explicit CPelmoraCtrl(CPelmoraEvents* events = nullptr);
  ~CPelmoraCtrl();  // waits for a running worker
  CPelmoraCtrl(const CPelmoraCtrl&) = delete;
  CPelmoraCtrl& operator=(const CPelmoraCtrl&) = delete;

  void SetEventSink(CPelmoraEvents* events);
  // The window that receives the channel's notifications and the completions.
  platform::WindowHandle GetWindowHandle() const;
  // The control's window is destroyed (WM_DESTROY): AbandonTransfer, and the control's message
  // window goes with it; later Begin calls are refused with 100.
  void DestroyWindow();
  // What the destruction of the control's window does to a running transfer, for a container
  // that destroys the window it gave the control: the engine is aborted, the messages the
  // abort needs (arrivals, the timeout) are handled for 55 x 10 ms, the port is closed, and no
  // event reports that transfer, nor one that ended just before. The control's own message
  // window stays, so later transfers report as usual.
  void AbandonTransfer();
  // Which device a port number opens (the CLI's --device).
  bool SetPortDevice(std::int32_t portNumber, const std::string& device);
  // How receives create their files (not part of the automation surface; the default writes
  // in place). False (and nothing changes) while a transfer runs.
  bool SetReceivePolicy(const CReceivePolicy& policy);
  // Any thread: the files the last receive wrote, where they are, and whether complete.
  std::vector<CReceivedFile> GetReceivedFiles() const;
  // Whether the next transfers use CTS/RTS handshake (on by default; the CLI's --flow and the
  // Handshaking property). False while a transfer runs or starts.
  bool SetHardwareFlow(bool on);
  // The line rate of the next transfers in bit/s, any rate 1 .. LINE_RATE_HIGHEST, in place of
  // the BaudRate property's table (the CLI's --baud); LINE_RATE_FROM_PROPERTY (the default)
  // gives the rate back to the property. Not part of the automation surface, not persisted,
  // and BaudRate still reads its index. False while a transfer runs or starts, or for a rate
  // out of range.
  bool SetLineRate(std::int32_t bitsPerSecond);
  // Whether a send answers a receiver's poll that was already waiting when the port opened
  // (the engine's ReceiverPolls; every other pending byte is still discarded). Off by default:
  // the open discards all pending input. The CLI's; not part of the automation surface. False
  // while a transfer runs or starts.
  bool SetKeepPendingPoll(bool on);
  // How long the engines' short turnaround pauses last (CTransferHost::TurnaroundMilliseconds):
  // as the protocols prescribe (TURNAROUND_AS_PRESCRIBED, the default), or milliseconds each,
  // 0 .. TURNAROUND_LONGEST_MS (0: none). The CLI's --turnaround; not part of the automation
  // surface. False while a transfer runs or starts, or for a length out of range.
  bool SetTurnaround(std::int32_t milliseconds);
  // SetTurnaround: as prescribed (on) or none (off).
  bool SetTurnaroundPauses(bool on) { return SetTurnaround(on ? TURNAROUND_AS_PRESCRIBED : 0); }
  // The command-line tool's own protocols (XModem) become available to the next Begin calls,
  // with the settings they take. Not part of the automation surface: without it their codes are
  // refused as any code no engine serves.
  void EnableToolProtocols(const CXModemSettings& settings) {
    PELMORA_ASSERT_ON_THREAD(hostChecker);
    toolProtocols = true;
    xModemSettings = settings;
  }
  // Whether sends carry any name the protocol's frames hold (CTransferHost::SendsLongNames)
  // rather than the automation surface's limits; off by default, the CLI turns it on. Not part
  // of the automation surface. False while a transfer runs or starts.
  bool SetLongNames(bool on);
  // Whether the progress asks for repaints (on by default). A host that shows no progress and
  // waits for nothing but the transfer's event (the CLI's quiet send) turns it off: the progress
  // fields still change, but no step, range, reset or Refresh wakes the host's thread. Not part
  // of the automation surface. False while a transfer runs or starts.
  bool SetProgressRepaints(bool on);
  // Who hears what the engines saw (CTransferHost::NoteExchange): called on the worker thread,
  // so it must be safe there; empty by default. Not part of the automation surface. False
  // while a transfer runs or starts.
  bool SetExchangeObserver(std::function<void(const CExchangeNote&)> observer);
  // Any thread: bytes read from and written to the line so far (they only grow).
  std::uint64_t GetLineBytesReceived() const { return serialPort.GetBytesReceived(); }
  std::uint64_t GetLineBytesSent() const { return serialPort.GetBytesSent(); }
  // Any thread: those counts and the bytes dropped by a full receive store.
  CLineStatistics GetLineStatistics() const { return serialPort.GetStatistics(); }
  // Any thread: why the port last failed to open or lost its line, with the system's number.
  CPortFailure GetLastPortFailure() const { return serialPort.GetLastFailure(); }
  // Any thread: the file layer's last failure with the system's number, a received file named
  // as it was asked for (not its staged temporary). The record is the process's: compare its
  // sequence with one taken before a transfer to tell this transfer's failure from older ones.
  platform::CFileFailure GetLastFileError() const {
    return receiveTargets.Shown(platform::LastFileFailure());
  }

  // --- transfers ---
  std::int32_t BeginSendFile(const std::string& szPathToFile, std::int32_t nProtocol);
  std::int32_t BeginReceiveFile(const std::string& szPathToFile, std::int32_t nProtocol);
  std::int32_t BeginSendBHT();
  std::int32_t BeginReceiveBHT();
  void BreakTransmission();
  void ClearBHTFieldsCounter();
  void AddBHTFieldSize(std::int32_t FieldSize);
  void ClearYModemFiles();
  std::int32_t AddYModemFile(const std::string& PathToFile);
  std::int32_t GetCountYModemFiles();
  std::string GetYModemFile(std::int32_t Index);

  // --- properties ---
  std::int32_t GetPortNumber() const;
  CPropertyResult SetPortNumber(std::int32_t value);
  std::int32_t GetBaudRate() const;  // index into BAUD_RATES
  CPropertyResult SetBaudRate(std::int32_t index);
  std::int32_t GetParity() const;
  CPropertyResult SetParity(std::int32_t value);
  std::int32_t GetDataBits() const;
  CPropertyResult SetDataBits(std::int32_t value);
  std::int32_t GetStopBits() const;
  CPropertyResult SetStopBits(std::int32_t value);
  // Handshaking (an addition to the automation surface): 1 CTS/RTS handshake (the default),
  // 0 none, for a three-wire cable; other values are refused. Ignored while a transfer runs or
  // starts; not saved.
  std::int32_t GetHandshaking() const;
  CPropertyResult SetHandshaking(std::int32_t value);
  // IdleTimeout (an addition): seconds without a byte from the peer after which a transfer
  // ends with 49; 0 (the default) never. 0 to IDLE_TIMEOUT_MAX_SECONDS, other values are
  // refused. A transfer keeps the value of its Begin; not saved.
  static constexpr std::int32_t IDLE_TIMEOUT_MAX_SECONDS = 86400;
  std::int32_t GetIdleTimeout() const;
  CPropertyResult SetIdleTimeout(std::int32_t value);
  std::string GetTransmissionName() const;
  CPropertyResult SetTransmissionName(const std::string& value);
  std::string GetBHTBuffer() const;
  CPropertyResult SetBHTBuffer(const std::string& value);

  // --- persistence and face ---
  void DoPropExchange(CPropertyExchange& exchange);
  void ResetState();  // a new control: every persisted property to its default
  // Paints the progress bar into bounds.
  void OnDraw(platform::CCanvas& canvas, const platform::CRect& bounds);
  // Any thread: the progress fields, for a host that draws its own bar (the CLI).
  double GetProgressTotal() const;
  std::int32_t GetProgressCount() const;
  float GetProgressBarWidth() const;
  std::int32_t GetActiveTransferCode() const { return lifecycle.ActiveCode(); }

  // --- the services the runs pass on to their engines (any thread unless said) ---
  std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length);
  std::int32_t ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity);
  void AwaitBytes(std::int32_t count);
  std::string ReceiveString();
  void FlushInput();
  void PumpMessages();  // the calling thread's messages
  void StepProgress() { StepProgressBy(1); }
  void StepProgressBy(std::int32_t steps);
  void SetProgressRange(std::int32_t recordCount);
  void ResetProgress();
  void SetProgressTotal(double total);
  // A repaint now, whatever the pacing of the steps (a range change, a reset, the end).
  void Refresh();
  // Any thread: posts the repaint a step held, once its interval is over; and when it is due
  // (NowMilliseconds), empty when none is held. The worker's waits end in time for it.
  void PostDueRepaint();
  std::optional<std::int64_t> HeldRepaintUntil() const;
  void StartTimeout(std::uint32_t milliseconds);  // host's thread: fires in its dispatch
  void StopTimeout();
  bool IsTimeoutRunning() const;
  void ClearBhtData();
  void SetBhtData(const std::string& data);
  std::int32_t ReadBhtData(std::uint8_t* buffer, std::int32_t count);
  void AppendBhtData(const std::string& record, std::int32_t length);
  std::int32_t GetBhtDataPosition() const;
  void SetBhtDataPosition(std::int32_t position);
  bool OpenReceiveFile(platform::CFile& file, const std::string& path);
  std::int32_t CommitReceiveFile(platform::CFile& file, std::string& path,
                                 std::int64_t modifiedTime);
  // The calling thread; WaitForPeer on the host's thread is a wait pass of the running transfer.
  void Pause(std::uint32_t milliseconds);
  void WaitForPeer(std::uint32_t milliseconds);
  std::int64_t NowMilliseconds() const;
  void NoteFileStarted(const CFileStart& start);
  // Any thread: the file the running transfer is on (empty name before the first).
  CFileStart GetCurrentFile() const;
  std::uint32_t TurnaroundMilliseconds(std::uint32_t prescribed) const;
  std::string GetBhtBufferText() const;
  void SetBhtBufferText(const std::string& text);
  void NoteFileReceived(const std::string& path);
  bool SendsLongNames() const { return longNames.load(); }
  void NoteExchange(const CExchangeNote& note);  // the worker
  // Any thread: the files received completely since the last call, in order (the CLI prints
  // each as it completes; GetYModemFile answers only once the transfer is over).
  std::vector<std::string> TakeReceivedFiles();

 private:
  class CControlWindow;
  friend class CControlWindow;
  friend class CTransferRun;

  std::int32_t BeginTransfer(const std::string& path, std::int32_t code, std::int32_t direction,
                             bool useBuffer) REQUIRES(hostChecker);
  // The worker of the run (CTransferRun's phases).
  bool OpenPort(CTransferRun& opening);
  bool ClosePort();
  void ZeroProgress();
  std::int32_t ShownPercent() const;
  void PostRepaint();  // one repaint request queued at a time
  bool IsHostThread() const { return std::this_thread::get_id() == hostThread; }
  void PumpForControl() REQUIRES(hostChecker);
  void HostThreadPass(const std::function<bool()>& done, std::chrono::milliseconds slice)
      REQUIRES(hostChecker);
  void WaitForWorker() REQUIRES(hostChecker);
  // The report of a run whose worker has ended, once: the received name and list.
  void ApplyReport() REQUIRES(hostChecker);
  void ForwardCancel() REQUIRES(hostChecker);
  platform::MessageLong OnWindowMessage(std::uint32_t message, platform::MessageParam wParam,
                                        platform::MessageLong lParam) REQUIRES(hostChecker);
  void OnBytesArrived(platform::MessageParam wParam, platform::MessageLong lParam)
      REQUIRES(hostChecker);
  void OnLineLost() REQUIRES(hostChecker);
  void FireCompletion(std::uint32_t message, std::int32_t argument, std::uint32_t serial)
      REQUIRES(hostChecker);
  // Any thread. False when the window is gone or its queue refuses the message.
  bool PostToWindow(std::uint32_t message, platform::MessageParam wParam,
                    platform::MessageLong lParam);
  void OnWindowDestroy() REQUIRES(hostChecker);
  void SetModifiedFlag() REQUIRES(hostChecker);

  // The host's thread: the one that creates the control and owns its window. Debug builds stop
  // on a call from another thread; clang's analysis checks the members it guards.
  const std::thread::id hostThread = std::this_thread::get_id();
  platform::CThreadChecker hostChecker;

  // Line settings (properties).
  std::int32_t portNumber GUARDED_BY(hostChecker) = 1;
  std::int32_t baudRate GUARDED_BY(hostChecker) = 19200;
  std::int32_t dataBits GUARDED_BY(hostChecker) = 8;
  std::int32_t parity GUARDED_BY(hostChecker) = 0;
  std::int32_t stopBits GUARDED_BY(hostChecker) = 0;
  std::atomic<bool> portOpen{false};
  std::atomic<std::int32_t> turnaround{TURNAROUND_AS_PRESCRIBED};
  std::int32_t hostLineRate GUARDED_BY(hostChecker) = LINE_RATE_FROM_PROPERTY;  // SetLineRate
  std::atomic<bool> keepPendingPoll{false};            // SetKeepPendingPoll
  bool toolProtocols GUARDED_BY(hostChecker) = false;  // EnableToolProtocols
  CXModemSettings xModemSettings GUARDED_BY(hostChecker);
  std::atomic<bool> longNames{false};
  std::atomic<bool> progressRepaints{true};
  // Set on the host's thread while idle, called on the worker while a transfer runs.
  std::function<void(const CExchangeNote&)> exchangeObserver;
  CSerialPort serialPort;

  // The one transfer: its state, serial and cancellation token.
  CTransferLifecycle lifecycle;
  // The accepted transfer (or the last one): made at Begin, kept until the next Begin.
  std::unique_ptr<CTransferRun> run GUARDED_BY(hostChecker);
  // The lists the host builds between transfers (a YModem receive's report replaces the
  // YModem list with the files it received).
  std::vector<std::string> yModemFiles GUARDED_BY(hostChecker);
  std::vector<std::int32_t> bhtFieldSizes GUARDED_BY(hostChecker);
  std::string transmissionName GUARDED_BY(hostChecker);
  bool hardwareFlow GUARDED_BY(hostChecker) = true;  // what SetHardwareFlow last gave the port
  std::int32_t idleTimeoutSeconds GUARDED_BY(hostChecker) = 0;

  // Progress (written by the worker and the engines, read by painting).
  std::atomic<float> progressBarWidth{0.0f};
  std::atomic<double> progressTotal{0.0};
  platform::CRect progressBarRect GUARDED_BY(hostChecker);
  std::atomic<std::int32_t> progressCount{1};
  std::atomic<bool> repaintPending{false};
  // Which steps are worth a repaint message: a step wakes the host's thread only when the
  // bar's percent changes, at most once every REPAINT_INTERVAL_MS.
  CRepaintPacer repaintPacer;

  // BHT data exchanged with BHTBuffer (its own lock), and the BHTBuffer text.
  CBhtData bhtData;
  mutable platform::CMutex bhtLock;
  std::string bhtBufferText GUARDED_BY(bhtLock);
  // The BHT receive's closing waits.
  COneShotTimeout timeout;

  mutable platform::CMutex receivedFilesLock;
  std::vector<std::string> receivedFiles GUARDED_BY(receivedFilesLock);
  mutable platform::CMutex currentFileLock;
  CFileStart currentFile GUARDED_BY(currentFileLock);

  // The control's own waits on the host's thread now under way.
  int ownWaitDepth GUARDED_BY(hostChecker) = 0;

  // Received bytes between the channel and the engines.
  CReceiveQueue receiveQueue;
  // The files receives write, as the host's policy says.
  CReceiveTargets receiveTargets;

  CPelmoraEvents* events GUARDED_BY(hostChecker) = nullptr;
  std::unique_ptr<CControlWindow> window;  // made at construction, gone at destruction
  // The window that other threads post to: set once the window exists and cleared, under
  // postLock, before the window goes, so that no post can reach a window that is gone.
  mutable platform::CMutex postLock;
  platform::WindowHandle postTarget GUARDED_BY(postLock) = 0;
};

}  // namespace pelmora
