// CTransferRun: one accepted transfer. Begin makes a new one for every request and the control
// keeps it until the next Begin (or its own end), so every run starts with fresh flags by
// construction: nothing of an earlier run is reset by hand.
//
// It owns the request (the token inside it), the engine that serves it, the line settings of
// that moment, its worker thread, its own flags (a lost line, a break held for the host's
// thread, the cancel forwarded, the idle clock), the wake of the engine's waits, and its
// report. It is the CTransferHost its engine sees: the services of the control that outlive a
// run (the channel, progress, the timeout, the BHT data) it passes on to the control; what
// belongs to this run it answers itself.
//
// Thread rules:
//   - The host's thread makes it, starts it, hands it arrivals and cancels (OnBytesArrived of
//     the control, ForwardCancel), takes its report (TakeReport) and destroys it, after Join.
//   - The worker runs Work() and, through the engine, the host services; it writes the report
//     and posts the completion.
//   - The channel's event thread calls HandArrivals for an engine that takes arrivals on any
//     thread.
//   - The flags are atomics and the report has its own lock, since the worker and the host's
//     thread both reach them; the request, the engine pointer and the line are fixed once
//     made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/peer_wake.h"
#include "platform/annotated_mutex.h"
#include "platform/thread.h"
#include "platform/thread_checker.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_host.h"

namespace pelmora {

class CPelmoraCtrl;

// The line settings of the accepted request, taken on the host's thread at Begin; the worker
// opens the port with these only.
struct CRunLine {
  std::int32_t portNumber = 1;
  std::int32_t baudRate = 19200;
  std::int32_t dataBits = 8;
  std::int32_t parity = 0;
  std::int32_t stopBits = 0;
  bool rateFromHost = false;  // SetLineRate's rate, which need not be in the table
  // IdleTimeout: the run is broken off after this long without a byte from the peer (0: never).
  std::int64_t idleLimitMs = 0;
};

constexpr std::int32_t DIRECTION_SEND = 1;
constexpr std::int32_t DIRECTION_RECEIVE = 2;

// What a finished run leaves for the control, applied on the host's thread.
struct CRunReport {
  bool received = false;  // a receive whose engine ran: its report below replaces the control's
  CReceiveReport receive;
};

class CTransferRun : public CTransferHost {
 public:
  CTransferRun(CPelmoraCtrl& control, CTransferRequest request,
               std::unique_ptr<CTransferEngine> engine, std::int32_t direction, CRunLine line,
               bool useBuffer);
  ~CTransferRun() override;  // joins the worker
  CTransferRun(const CTransferRun&) = delete;
  CTransferRun& operator=(const CTransferRun&) = delete;

  // Creates the worker, suspended. False when the system refuses a thread.
  bool Create();
  void Resume();
  // Until the worker has ended (at once when it never ran).
  void Join();

  const CTransferRequest& Request() const { return request; }
  CTransferEngine* Engine() const { return engine.get(); }
  std::int32_t Direction() const { return direction; }
  const CRunLine& Line() const { return line; }

  // The engine takes the bytes that arrived; its answer ends the worker's wait pass.
  void HandArrivals();
  // A lost line: breaks the engine once.
  void BreakForLostLine();
  // Notes when the channel said the line went (the first time only).
  void NoteLineLost();
  // The engine hears of the cancel once, on the host's thread; from any other thread the
  // cancel is handed to the host's thread. The engine's wait for the peer ends at once.
  void ForwardCancel();
  // The break the worker held back, once (host's thread).
  void ApplyHeldBreak();
  bool IsBreakHeld() const { return breakHeld.load(); }
  // Host's thread, once the worker has ended: what the run leaves for the control (once; a
  // second call returns an empty report).
  CRunReport TakeReport();

  // --- CTransferHost ---
  std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length) override;
  std::int32_t ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) override;
  void AwaitBytes(std::int32_t count) override;
  std::string ReceiveString() override;
  void FlushInput() override;
  std::optional<std::uint8_t> TakePendingPoll() override;
  void PumpMessages() override;
  void Pause(std::uint32_t milliseconds) override;
  void WaitForPeer(std::uint32_t milliseconds) override;
  std::int64_t NowMilliseconds() const override;
  std::uint32_t TurnaroundMilliseconds(std::uint32_t prescribed) const override;
  bool SendsLongNames() const override;
  void NoteExchange(const CExchangeNote& note) override;
  void StepProgress() override;
  void StepProgressBy(std::int32_t steps) override;
  void SetProgressRange(std::int32_t recordCount) override;
  void ResetProgress() override;
  void SetProgressTotal(double total) override;
  void Refresh() override;
  void NoteFileStarted(const CFileStart& start) override;
  bool OpenReceiveFile(platform::CFile& file, const std::string& path) override;
  std::int32_t CommitReceiveFile(platform::CFile& file, std::string& path,
                                 std::int64_t modifiedTime) override;
  void NoteFileReceived(const std::string& path) override;
  void StartTimeout(std::uint32_t milliseconds) override;
  void StopTimeout() override;
  bool IsTimeoutRunning() const override;
  void ClearBhtData() override;
  void SetBhtData(const std::string& data) override;
  std::int32_t ReadBhtData(std::uint8_t* buffer, std::int32_t count) override;
  void AppendBhtData(const std::string& record, std::int32_t length) override;
  std::int32_t GetBhtDataPosition() const override;
  void SetBhtDataPosition(std::int32_t position) override;
  std::int32_t GetActiveTransfer() const override;
  bool GetBhtUseBuffer() const override { return useBuffer; }
  std::string GetBhtBufferText() const override;
  void SetBhtBufferText(const std::string& text) override;

 private:
  // The worker's phases.
  void Work();
  std::int32_t SendWorker();
  std::int32_t ReceiveWorker();
  std::int32_t RunOnLine(bool send);
  // The engine's part of the run (100 when no engine serves the code).
  std::int32_t SendWithEngine();
  std::int32_t ReceiveWithEngine();
  std::int32_t ResultOfRun(std::int32_t engineResult) const;
  void PostCompletion(std::int32_t result, std::uint32_t serial, std::int32_t code);
  // Breaks the engine once the grace after a lost line has passed.
  void CheckLostLine();
  // A byte came from the peer: the idle clock starts again.
  void NoteArrival();
  // Breaks the engine once the idle limit has passed without a byte from the peer.
  void CheckIdle();
  // How long a wait may last before the idle limit passes (the wait's own length when none).
  std::chrono::milliseconds IdleBound(std::chrono::milliseconds wait) const;
  // A wait on a line that went away lasts no longer than the grace the loss gets.
  std::chrono::milliseconds LostLineBound(std::chrono::milliseconds wait) const;
  // The worker's part of WaitForPeer; and how long its pieces and the pauses' may last so that
  // a repaint a progress step held is posted when it is due.
  void WaitOnWorker(std::chrono::milliseconds timeout, const std::function<bool()>& stop);
  std::chrono::milliseconds UntilHeldRepaint() const;

  CPelmoraCtrl& control;
  const CTransferRequest request;
  const std::unique_ptr<CTransferEngine> engine;
  const std::int32_t direction;
  const CRunLine line;
  const bool useBuffer;  // BeginSendBHT / BeginReceiveBHT: the data is BHTBuffer's

  // Wakes the engine's wait for its peer (WaitForPeer).
  CPeerWake peerWake;
  // The line went away during this run: when the channel said so (steady-clock ms), and
  // whether the engine has been broken off for it.
  std::atomic<std::int64_t> lineLostAt{0};
  std::atomic<bool> lineLostBreak{false};
  // A cancel the worker found (a lost line), held for the host's thread to hand to the engine
  // (WM_APPLY_BREAK, or a wait of the host's thread on the worker).
  std::atomic<bool> breakHeld{false};
  // The engine has been told of the cancel (OnCancel, host's thread).
  std::atomic<bool> cancelForwarded{false};
  // The idle clock: the last byte from the peer (steady-clock ms; 0 until the engine runs),
  // and whether the idle limit broke the engine off.
  std::atomic<std::int64_t> lastArrivalAt{0};
  std::atomic<bool> idleBreak{false};

  platform::CMutex reportLock;
  CRunReport report GUARDED_BY(reportLock);

  platform::CThreadChecker workerChecker;
  platform::CThread worker;
};

}  // namespace pelmora
