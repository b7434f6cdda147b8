// CFakeTransferHost: a CTransferHost without a port, for engine tests.
//
// Bytes the engine sends are recorded (Sent()) and handed to an optional peer callback; bytes
// the test "receives" are queued with Deliver(). PumpMessages() runs an optional pump hook
// (a test uses it to play the peer's side on the engine's own thread) and fires a due timeout.
// Everything is guarded by one mutex, so a test may deliver from another thread.
//
// Time: by default the fake pauses and waits in real time. UseVirtualClock() switches it to a
// clock that only the engine's own Pause and WaitForPeer move: a pause advances it at once; a
// wait pass advances it to its end, or to the first scheduled delivery (DeliverAt) that falls
// inside it and ends there. Such a test runs the engine on its own thread against a peer that
// answers from SetPeer or from scheduled deliveries, finishes in no wall time and can check
// every pause the engine made (Steps()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/bht_data.h"
#include "transfer/transfer_host.h"

namespace pelmora::testing {

class CFakeTransferHost : public CTransferHost {
 public:
  // --- test side ---
  void Deliver(const std::vector<std::uint8_t>& bytes);
  void Deliver(const std::string& bytes);
  std::vector<std::uint8_t> Sent() const;
  std::vector<std::uint8_t> TakeSent();
  std::size_t PendingCount() const;
  // Called with each block the engine sends, on the engine's thread, outside the lock.
  void SetPeer(std::function<void(const std::vector<std::uint8_t>&)> peer);
  // Called by every PumpMessages(), on the pumping thread, outside the lock.
  void SetPumpHook(std::function<void()> hook);
  // Called after each delivery (Deliver, or a scheduled one falling due), on the delivering
  // thread, outside the lock, as the control calls the engine's OnBytesArrived. Its answer
  // true ends the engine's current WaitForPeer pass. Without a handler every delivery does.
  void SetArrivalHandler(std::function<bool()> handler);
  // Any thread: ends the current (or the next) WaitForPeer pass, as a cancellation does.
  void Wake();

  // --- virtual time ---
  enum class CStepKind { PAUSE, WAIT };
  struct CStep {
    CStepKind kind;
    std::int64_t at;       // the clock when the step began, ms
    std::uint32_t asked;   // the milliseconds the engine asked for
    std::uint32_t lasted;  // the milliseconds it lasted
    bool operator==(const CStep&) const = default;
  };
  void UseVirtualClock();
  // Bytes that arrive when the virtual clock reaches atMilliseconds (now, if it has).
  void DeliverAt(std::int64_t atMilliseconds, const std::vector<std::uint8_t>& bytes);
  // Every Pause and WaitForPeer so far, in order (recorded in both clock modes).
  std::vector<CStep> Steps() const;
  // The Pause steps only, as the milliseconds asked for.
  std::vector<std::uint32_t> Pauses() const;

  std::int32_t activeTransfer = 0;
  bool bhtUseBuffer = false;
  std::string bhtBufferText;
  CBhtData bhtData;  // the control's BHT data code, shared
  double progressTotal = 0;
  std::int32_t progressCount = 0;
  int refreshCount = 0;
  int pumpCount = 0;

  // --- CTransferHost ---
  std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length) override;
  std::int32_t ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) override;
  void AwaitBytes(std::int32_t count) override;
  std::string ReceiveString() override;
  void FlushInput() override;
  void PumpMessages() override;
  void Pause(std::uint32_t milliseconds) override;
  void WaitForPeer(std::uint32_t milliseconds) override;
  std::int64_t NowMilliseconds() const override;
  std::uint32_t TurnaroundMilliseconds(std::uint32_t prescribed) const override {
    if (turnaroundFixed >= 0) return static_cast<std::uint32_t>(turnaroundFixed);
    return turnaroundPauses ? prescribed : 0;
  }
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
  std::int32_t GetActiveTransfer() const override;
  bool GetBhtUseBuffer() const override;
  std::string GetBhtBufferText() const override;
  void SetBhtBufferText(const std::string& text) override;
  void NoteFileStarted(const CFileStart& start) override;
  std::vector<CFileStart> FileStarts() const;
  void NoteExchange(const CExchangeNote& note) override;
  std::vector<CExchangeNote> Notes() const;  // every note, in order
  bool SendsLongNames() const override { return longNames; }

  bool longNames = false;
  bool turnaroundPauses = true;
  std::int32_t turnaroundFixed = -1;  // >= 0: every turnaround pause lasts this long
  // The engine's last AwaitBytes count (-1: none yet).
  std::int32_t LastAwaited() const;

 private:
  struct CScheduled {
    std::int64_t at;
    std::vector<std::uint8_t> bytes;
  };
  void DeliverLocked(const std::vector<std::uint8_t>& bytes);  // caller holds lock
  void AfterDelivery();                                        // caller does not hold lock
  bool DeliverDueLocked();  // caller holds lock: moves due scheduled bytes to pending
  std::int64_t ClockLocked() const;

  mutable std::mutex lock;
  std::deque<std::uint8_t> pending;
  std::int32_t lastAwaited = -1;
  std::vector<std::uint8_t> sent;
  std::vector<CExchangeNote> notes;
  std::function<void(const std::vector<std::uint8_t>&)> peer;
  std::function<void()> pumpHook;
  std::function<bool()> arrivalHandler;
  bool timeoutRunning = false;
  std::int64_t timeoutDue = 0;
  bool virtualClock = false;
  std::int64_t virtualNow = 0;
  const std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
  bool woken = false;
  std::condition_variable wakeSignal;
  std::vector<CScheduled> scheduled;  // in the order given; the earliest due goes first
  std::vector<CStep> steps;
  std::vector<CFileStart> fileStarts;
};

}  // namespace pelmora::testing
