// CTransferHost: everything a protocol engine may ask of the control that runs it.
//
// Engines never touch the port, the window system or the progress display; the control
// implements this interface (and tests use a fake). Unless a comment says otherwise, a service
// may be called from the worker thread and from the host's thread alike.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

class CTransferHost {
 public:
  virtual ~CTransferHost() = default;

  // --- the line ---
  // Queues length bytes for the port and returns length; length <= 0 sends nothing. Does not
  // wait for the bytes to leave.
  virtual std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length) = 0;
  // Copies at most capacity pending received bytes to buffer, in arrival order, and returns
  // how many. Bytes beyond capacity stay pending, ahead of later arrivals.
  virtual std::int32_t ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) = 0;
  // All pending received bytes, byte for byte (0x00 included).
  virtual std::string ReceiveString() = 0;
  // Discards all pending received bytes.
  virtual void FlushInput() = 0;
  // Runs on the calling thread: dispatches that thread's queued messages (the host's thread
  // thereby delivers arrivals, completions, timers and repaints).
  virtual void PumpMessages() = 0;

  // --- progress ---
  virtual void StepProgress() = 0;                              // progressCount + 1, repaint
  virtual void SetProgressRange(std::int32_t recordCount) = 0;  // progressTotal := recordCount
  virtual void ResetProgress() = 0;  // progressCount, progressBarWidth := 0; total kept
  virtual void SetProgressTotal(double total) = 0;  // progressTotal := total (no repaint)
  virtual void Refresh() = 0;                       // asks for a repaint; any thread

  // --- the one-shot timeout (one per process) ---
  // Runs on the host's thread; the timeout fires only while that thread pumps messages.
  virtual void StartTimeout(std::uint32_t milliseconds) = 0;
  virtual void StopTimeout() = 0;  // any thread; the timer never fires afterwards
  virtual bool IsTimeoutRunning() const = 0;

  // --- BHT data exchanged with the BHTBuffer property ---
  virtual void ClearBhtData() = 0;
  virtual void SetBhtData(const std::string& data) = 0;  // bhtData := data
  virtual std::int32_t ReadBhtData(std::uint8_t* buffer, std::int32_t count) = 0;
  virtual void AppendBhtData(const std::string& record, std::int32_t length) = 0;
  virtual std::int32_t GetBhtDataPosition() const = 0;
  virtual void SetBhtDataPosition(std::int32_t position) = 0;

  // --- control state the engines read (the transmission name comes as an argument) ---
  virtual std::int32_t GetActiveTransfer() const = 0;
  virtual bool GetBhtUseBuffer() const = 0;
  virtual std::string GetBhtBufferText() const = 0;

  // --- news for the host ---
  // Runs on the worker thread: a received file is complete and closed at path.
  virtual void NoteFileReceived(const std::string& path) { static_cast<void>(path); }
};

}  // namespace pelmora
