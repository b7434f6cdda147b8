// CFakeTransferHost: a CTransferHost without a port, for engine tests.
//
// Bytes the engine sends are recorded (Sent()) and handed to an optional peer callback; bytes
// the test "receives" are queued with Deliver(). PumpMessages() runs an optional pump hook
// (a test uses it to play the peer's side on the engine's own thread) and fires a due timeout.
// Everything is guarded by one mutex, so a test may deliver from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "control/transfer_host.h"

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

  std::int32_t activeTransfer = 0;
  bool bhtUseBuffer = false;
  std::string bhtBufferText;
  std::string bhtData;
  std::int32_t bhtDataPosition = 0;
  double progressTotal = 0;
  std::int32_t progressCount = 0;
  int refreshCount = 0;
  int pumpCount = 0;

  // --- CTransferHost ---
  std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length) override;
  std::int32_t ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) override;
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
  std::int32_t GetActiveTransfer() const override;
  bool GetBhtUseBuffer() const override;
  std::string GetBhtBufferText() const override;

 private:
  mutable std::mutex lock;
  std::deque<std::uint8_t> pending;
  std::vector<std::uint8_t> sent;
  std::function<void(const std::vector<std::uint8_t>&)> peer;
  std::function<void()> pumpHook;
  bool timeoutRunning = false;
  std::chrono::steady_clock::time_point timeoutDue;
};

}  // namespace pelmora::testing
