// CPelmoraCtrl: the control a host places. It records one transfer request at a time, runs it
// on a worker thread (open the port, run one engine, close the port) and reports the outcome
// with exactly one event on the host's thread. Engines reach it only through CTransferHost.
//
// Threads: the host's thread creates the control and calls every public method below unless a
// comment says otherwise; it must process messages (platform::RunMessageLoop or PumpMessages)
// for arrivals and completions to be delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/peer_wake.h"
#include "control/pelmora_events.h"
#include "control/property_exchange.h"
#include "control/receive_policy.h"
#include "control/receive_queue.h"
#include "control/receive_targets.h"
#include "control/transfer_lifecycle.h"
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

// AddYModemFile refuses a new path once the list holds more than this many: a batch holds at
// most YMODEM_LIST_LIMIT + 1 paths.
constexpr std::size_t YMODEM_LIST_LIMIT = 200;

// SetTurnaround: the protocols' own turnaround pauses, and the longest fixed one. A longer gap
// before an answer would come close to the peers' one-second waits for it.
constexpr std::int32_t TURNAROUND_AS_PRESCRIBED = -1;
constexpr std::int32_t TURNAROUND_LONGEST_MS = 100;

class CPelmoraCtrl : public CTransferHost {
 public:
  explicit CPelmoraCtrl(CPelmoraEvents* events = nullptr);
  ~CPelmoraCtrl() override;  // waits for a running worker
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
  // in place). Runs on the host's thread; false (and nothing changes) while a transfer runs.
  bool SetReceivePolicy(const CReceivePolicy& policy);
  // Any thread: the files the last receive wrote, where they are, and whether complete.
  std::vector<CReceivedFile> GetReceivedFiles() const;
  // Whether the next transfers use CTS/RTS handshake (on by default; the CLI's --flow). Not
  // part of the automation surface. False while a transfer runs or starts.
  bool SetHardwareFlow(bool on);
  // How long the engines' short turnaround pauses last (CTransferHost::TurnaroundMilliseconds):
  // as the protocols prescribe (TURNAROUND_AS_PRESCRIBED, the default), or milliseconds each,
  // 0 .. TURNAROUND_LONGEST_MS (0: none). The CLI's --turnaround; not part of the automation
  // surface. False while a transfer runs or starts, or for a length out of range.
  bool SetTurnaround(std::int32_t milliseconds);
  // SetTurnaround: as prescribed (on) or none (off).
  bool SetTurnaroundPauses(bool on) { return SetTurnaround(on ? TURNAROUND_AS_PRESCRIBED : 0); }
  // Whether sends carry any name the protocol's frames hold (CTransferHost::SendsLongNames)
  // rather than the automation surface's limits; off by default, the CLI turns it on. Not part
  // of the automation surface. False while a transfer runs or starts.
  bool SetLongNames(bool on);
  // Who hears what the engines saw (CTransferHost::NoteExchange): called on the worker thread,
  // so it must be safe there; empty by default. Not part of the automation surface. False
  // while a transfer runs or starts.
  bool SetExchangeObserver(std::function<void(const CExchangeNote&)> observer);
  // Any thread: bytes read from and written to the line so far (they only grow).
  std::uint64_t GetLineBytesReceived() const { return serialPort.GetBytesReceived(); }
  std::uint64_t GetLineBytesSent() const { return serialPort.GetBytesSent(); }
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
  std::string GetTransmissionName() const;
  CPropertyResult SetTransmissionName(const std::string& value);
  std::string GetBHTBuffer() const;
  CPropertyResult SetBHTBuffer(const std::string& value);

  // --- persistence and face ---
  void DoPropExchange(CPropertyExchange& exchange);
  void ResetState();  // a new control: every persisted property to its default
  // Runs on the host's thread. Paints the progress bar into bounds.
  void OnDraw(platform::CCanvas& canvas, const platform::CRect& bounds);
  // Any thread: the progress fields, for a host that draws its own bar (the CLI).
  double GetProgressTotal() const;
  std::int32_t GetProgressCount() const;
  float GetProgressBarWidth() const;
  std::int32_t GetActiveTransferCode() const { return lifecycle.ActiveCode(); }

  // --- CTransferHost ---
  std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length) override;
  std::int32_t ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) override;
  void AwaitBytes(std::int32_t count) override;
  std::string ReceiveString() override;
  void FlushInput() override;
  void PumpMessages() override;
  void StepProgress() override;
  void SetProgressRange(std::int32_t recordCount) override;
  void ResetProgress() override;
  void SetProgressTotal(double total) override;
  void Refresh() override;
  void StartTimeout(std::uint32_t milliseconds) override;
  void StopTimeout() override;
  bool IsTimeoutRunning() const override;
  void ClearBhtData() override;
  void SetBhtData(const std::string& data) override;
  std::int32_t ReadBhtData(std::uint8_t* buffer, std::int32_t count) override;
  void AppendBhtData(const std::string& record, std::int32_t length) override;
  std::int32_t GetBhtDataPosition() const override;
  void SetBhtDataPosition(std::int32_t position) override;
  bool OpenReceiveFile(platform::CFile& file, const std::string& path) override;
  std::int32_t CommitReceiveFile(platform::CFile& file, std::string& path,
                                 std::int64_t modifiedTime) override;
  void Pause(std::uint32_t milliseconds) override;
  void WaitForPeer(std::uint32_t milliseconds) override;
  std::int64_t NowMilliseconds() const override;
  void NoteFileStarted(const CFileStart& start) override;
  // Any thread: the file the running transfer is on (empty name before the first).
  CFileStart GetCurrentFile() const;
  std::int32_t GetActiveTransfer() const override { return lifecycle.ActiveCode(); }
  bool GetBhtUseBuffer() const override { return bhtUseBuffer.load(); }
  std::uint32_t TurnaroundMilliseconds(std::uint32_t prescribed) const override;
  bool SendsLongNames() const override { return longNames.load(); }
  void NoteExchange(const CExchangeNote& note) override;
  std::string GetBhtBufferText() const override;
  void SetBhtBufferText(const std::string& text) override;
  void NoteFileReceived(const std::string& path) override;
  // Any thread: the files received completely since the last call, in order (the CLI prints
  // each as it completes; GetYModemFile answers only once the transfer is over).
  std::vector<std::string> TakeReceivedFiles();

 private:
  class CControlWindow;
  friend class CControlWindow;

  std::int32_t BeginTransfer(const std::string& path, std::int32_t code, std::int32_t direction,
                             bool useBuffer);
  void RunWorker(std::int32_t direction);
  std::int32_t SendWorker();
  std::int32_t ReceiveWorker();
  void PostCompletion(std::int32_t result, const CTransferEnd& end);
  bool OpenPort();
  bool ClosePort();
  void ZeroProgress();
  void ForwardCancel();
  void ApplyHeldBreak();
  void PumpForControl();
  void HostThreadPass(const std::function<bool()>& done, std::chrono::milliseconds slice);
  void WaitForWorker();
  platform::MessageLong OnWindowMessage(std::uint32_t message, platform::MessageParam wParam,
                                        platform::MessageLong lParam);
  void OnBytesArrived(platform::MessageParam wParam, platform::MessageLong lParam);
  void HandArrivalsToEngine();
  void OnLineLost();
  void CheckLostLine();
  void BreakForLostLine();
  std::int32_t ResultOfRun(std::int32_t engineResult) const;
  void FireCompletion(std::uint32_t message, std::int32_t argument, std::uint32_t serial);
  bool PostToWindow(std::uint32_t message, platform::MessageParam wParam,
                    platform::MessageLong lParam);
  void OnWindowDestroy();
  void SetModifiedFlag();

  // Line settings (properties).
  std::int32_t portNumber = 1;
  std::int32_t baudRate = 19200;
  std::int32_t dataBits = 8;
  std::int32_t parity = 0;
  std::int32_t stopBits = 0;
  std::atomic<bool> portOpen{false};
  std::atomic<std::int32_t> turnaround{TURNAROUND_AS_PRESCRIBED};
  std::atomic<bool> longNames{false};
  // Set on the host's thread while idle, called on the worker while a transfer runs.
  std::function<void(const CExchangeNote&)> exchangeObserver;
  CSerialPort serialPort;
  // The line settings of the accepted request, taken on the host's thread before its worker
  // runs; the worker opens the port with these only.
  struct CRequestLine {
    std::int32_t portNumber = 1;
    std::int32_t baudRate = 19200;
    std::int32_t dataBits = 8;
    std::int32_t parity = 0;
    std::int32_t stopBits = 0;
  };
  CRequestLine requestLine;

  // The one transfer: its state, serial and cancellation token.
  CTransferLifecycle lifecycle;
  // Wakes the engine's wait for its peer (WaitForPeer).
  CPeerWake peerWake;
  std::unique_ptr<platform::CThread> workerThread;

  // The accepted request and the engine that serves it: made on the host's thread at Begin,
  // before its worker runs, and kept until the next Begin (after the worker has ended).
  CTransferRequest request;
  std::unique_ptr<CTransferEngine> engine;
  // The lists the host builds between transfers (host's thread while idle; a YModem receive's
  // worker replaces the YModem list with the files it received).
  std::vector<std::string> yModemFiles;
  std::vector<std::int32_t> bhtFieldSizes;

  std::string transmissionName;

  // Progress (written by the worker and the engines, read by painting).
  std::atomic<float> progressBarWidth{0.0f};
  std::atomic<double> progressTotal{0.0};
  platform::CRect progressBarRect;
  std::atomic<std::int32_t> progressCount{1};
  std::atomic<bool> repaintPending{false};

  // BHT data exchanged with BHTBuffer (its own lock); bhtLock guards bhtBufferText.
  CBhtData bhtData;
  mutable std::mutex bhtLock;
  std::string bhtBufferText;
  std::atomic<bool> bhtUseBuffer{false};

  // The line went away during this transfer: when the channel said so (steady-clock ms), and
  // whether the engine has been broken off for it.
  std::atomic<std::int64_t> lineLostAt{0};
  std::atomic<bool> lineLostBreak{false};

  std::mutex receivedFilesLock;        // guards receivedFiles
  mutable std::mutex currentFileLock;  // guards currentFile
  CFileStart currentFile;
  std::vector<std::string> receivedFiles;

  // A cancel the worker found (a lost line), held for the host's thread to hand to the engine
  // (WM_APPLY_BREAK, or a wait of the host's thread on the worker).
  std::atomic<bool> breakHeld{false};
  // The engine has been told of the cancel (OnCancel, host's thread).
  std::atomic<bool> cancelForwarded{false};
  // The control's own waits on the host's thread now under way (host's thread only).
  int ownWaitDepth = 0;

  // Received bytes between the channel and the engines.
  CReceiveQueue receiveQueue;
  // The files receives write, as the host's policy says.
  CReceiveTargets receiveTargets;

  CPelmoraEvents* events = nullptr;
  // The host's thread: the one that creates the control and owns its window.
  const std::thread::id hostThread = std::this_thread::get_id();
  // Debug builds stop on a call from the wrong thread: the host's thread (bound at
  // construction) and the worker of the running transfer.
  platform::CThreadChecker hostChecker;
  platform::CThreadChecker workerChecker;
  std::unique_ptr<CControlWindow> window;
  // The window that other threads post to: set once the window exists and cleared, under
  // postLock, before the window goes, so that no post can reach a window that is gone.
  mutable std::mutex postLock;
  platform::WindowHandle postTarget = 0;
};

}  // namespace pelmora
