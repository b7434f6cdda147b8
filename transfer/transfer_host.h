// CTransferHost: everything a protocol engine may ask of the one that runs it.
//
// Engines never touch the port, the window system, the clock or the progress display; the
// control implements these services (and the engine suites use a fake with a virtual clock).
// The services are grouped by what the engines need: every engine uses the line and its time,
// progress and the received files; only the BHT engine uses the BHT services. Unless a comment
// says otherwise, a service may be called from the worker thread and from the host's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"
#include "transfer/transfer_codes.h"

namespace pelmora {

// A received file's modification time that the sender did not give.
constexpr std::int64_t FILE_TIME_UNKNOWN = -1;

// The file a transfer is on now, for progress displays.
struct CFileStart {
  std::string name;        // as the protocol names it (sent name, received header name)
  std::int64_t size = -1;  // bytes; -1 when not known
  std::int32_t index = 0;  // 1-based place in the batch; 0 when not known
  std::int32_t count = 0;  // files in the batch; 0 when not known (a receive)
};

// What an engine saw of the exchange beyond its progress, for a host that tells it (the CLI's
// -v lines and summary). The engine goes on as it would without it.
enum class EExchangeNote {
  RETRY,           // a frame (or an answer) asked for again: block and cause say which, why
  FILE_DELIVERED,  // a sent file's end was acknowledged by the receiver (name)
  SIZE_NOT_GIVEN,  // a received file's header carried no size (name): it may keep padding
  // The engine gives up after its retries (RESULT_PEER_UNRESPONSIVE): after what (name, block:
  // the header of name when block is 0, name's end when -1), and cause says what came instead
  // of an answer.
  GAVE_UP,
  // A sent file's end was acknowledged, and the receiver asked for nothing more (an XModem
  // receiver): the batch ends there (name).
  NO_NEXT_REQUEST,
  // Bytes arrived that the exchange could not use while it waited (cause), no retry yet.
  GARBLED
};
// Why a retry was needed.
enum class ERetryCause {
  NONE,
  CRC,       // a frame arrived whole with a bad check
  SEQUENCE,  // a good frame out of turn, or a frame or answer asked for again by the peer
  TIMEOUT,   // nothing usable arrived in time
  GARBAGE,   // bytes arrived that were no frame and no answer
  REFUSED    // the peer asked for the frame again (NAK)
};
struct CExchangeNote {
  EExchangeNote kind = EExchangeNote::RETRY;
  ERetryCause cause = ERetryCause::NONE;
  std::int64_t block = -1;  // the frame's number on the wire (0: a header); -1: none
  std::string name;         // the file concerned; empty when none
};

// The line and its time.
//
// Thread rules: any thread (the worker, the arrival handlers); PumpMessages, Pause and
// WaitForPeer act on the calling thread.
class CTransferLine {
 public:
  virtual ~CTransferLine() = default;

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
  // Once, from any thread: the receiver's poll that was already waiting when the line was opened
  // (one of the engine's ReceiverPolls, kept by a host that keeps them; the open discarded
  // everything else). Nothing when none was kept, or when the host keeps none (the default).
  virtual std::optional<std::uint8_t> TakePendingPoll() { return std::nullopt; }
  // Dispatches the calling thread's queued messages (the host's thread
  // thereby delivers arrivals, completions, timers and repaints).
  virtual void PumpMessages() = 0;

  // A pause the exchange prescribes between two steps. It lasts
  // the whole time whatever arrives.
  virtual void Pause(std::uint32_t milliseconds) = 0;
  // One pass of a wait for the peer. It ends after milliseconds,
  // or sooner once the engine has said that an arrival may end its wait (the engine's
  // OnBytesArrived answered true) or the transfer is cancelled, whichever is first. A wake
  // that came while the caller was not waiting ends the next pass at once.
  virtual void WaitForPeer(std::uint32_t milliseconds) = 0;
  // Usually from the arrival handler: a hint that the wait the engine is in can end
  // only once count more bytes have arrived than the engine has taken (count below 1: any
  // byte may end it). The host may then hand arrivals over in fewer, larger pieces; it still
  // hands over everything within a few milliseconds, whether or not count is reached, so a
  // frame cut short by the line is seen as it would be without the hint.
  virtual void AwaitBytes(std::int32_t count) { static_cast<void>(count); }
  // The host's steady clock in milliseconds, from an arbitrary start.
  virtual std::int64_t NowMilliseconds() const = 0;

  // How long a short turnaround pause between receiving and answering, or between
  // frames, lasts when the exchange prescribes `prescribed` milliseconds (YModem: 10 ms before
  // each data ACK, 1 ms before each data block; block protocol: 10 ms before a data ACCEPT,
  // 1 ms before each data frame); 0: none. By default as prescribed; a host whose peers need
  // no gap may leave them out, one whose peers need a longer one may set it. The pauses that
  // carry meaning in an exchange are always made as prescribed.
  virtual std::uint32_t TurnaroundMilliseconds(std::uint32_t prescribed) const {
    return prescribed;
  }
  // Any thread: whether a send may carry any name its protocol's frames can hold (YModem: what
  // fits a 1024-byte block 0) rather than the automation surface's limit (YModem: 12 bytes).
  // False by default; the CLI sets it.
  virtual bool SendsLongNames() const { return false; }
};

// Progress, and news for the host.
//
// Thread rules: any thread; NoteFileStarted only the worker.
class CTransferProgress {
 public:
  virtual ~CTransferProgress() = default;

  // progressCount + 1; the control repaints when the bar's percent changes, at most every 50 ms.
  // Any thread: the worker, or the arrival handler that answered what the step counts.
  virtual void StepProgress() = 0;
  // steps steps at once, which repaint as one.
  virtual void StepProgressBy(std::int32_t steps) {
    for (std::int32_t i = 0; i < steps; ++i) StepProgress();
  }
  virtual void SetProgressRange(std::int32_t recordCount) = 0;  // progressTotal := recordCount
  virtual void ResetProgress() = 0;  // progressCount, progressBarWidth := 0; total kept
  virtual void SetProgressTotal(double total) = 0;  // progressTotal := total (no repaint)
  virtual void Refresh() = 0;                       // asks for a repaint; any thread

  // The transfer goes on with another file.
  virtual void NoteFileStarted(const CFileStart& start) { static_cast<void>(start); }
  // Runs on the worker thread: what the engine saw (retries, what was delivered, a size not
  // given); nothing by default.
  virtual void NoteExchange(const CExchangeNote& note) { static_cast<void>(note); }
};

// The files a receive writes (engines never create them themselves).
//
// Thread rules: the worker only.
class CReceiveFiles {
 public:
  virtual ~CReceiveFiles() = default;

  // Opens the file that a receive writes `path` into, the way the host
  // wants received files created (CReceivePolicy): false when it cannot (the engine's 44).
  // This default writes the named file in place.
  virtual bool OpenReceiveFile(platform::CFile& file, const std::string& path) {
    return file.CreateForWriting(path);
  }
  // Once the file's data is complete and acknowledged: flushes and
  // closes it and puts it under its final name; `path` becomes where it went.
  // modifiedTime: seconds since 1970 UTC as the sender gave it, or FILE_TIME_UNKNOWN. 0, or
  // the engine's result: 45 when the data may not be on the disk, 44 when the name is
  // refused. A file given up on is just closed (CFile::Close); the host deals with what it
  // holds.
  virtual std::int32_t CommitReceiveFile(platform::CFile& file, std::string& path,
                                         std::int64_t modifiedTime) {
    static_cast<void>(path);
    static_cast<void>(modifiedTime);
    try {
      file.Finish();
    } catch (const platform::FileError&) {
      return RESULT_FILE_WRITE_FAILED;
    }
    return RESULT_OK;
  }
  // A received file is complete and closed at path.
  virtual void NoteFileReceived(const std::string& path) { static_cast<void>(path); }
};

// What only the BHT engine uses: the one-shot timeout, the data exchanged with the BHTBuffer
// property, and the control state it reads.
//
// Thread rules: any thread, with StartTimeout on the host's thread (the timeout fires only
// while that thread pumps messages) and SetBhtBufferText on the worker.
class CBhtHostServices {
 public:
  virtual ~CBhtHostServices() = default;

  virtual void StartTimeout(std::uint32_t milliseconds) = 0;
  virtual void StopTimeout() = 0;  // any thread; the timer never fires afterwards
  virtual bool IsTimeoutRunning() const = 0;

  virtual void ClearBhtData() = 0;
  virtual void SetBhtData(const std::string& data) = 0;  // bhtData := data
  virtual std::int32_t ReadBhtData(std::uint8_t* buffer, std::int32_t count) = 0;
  virtual void AppendBhtData(const std::string& record, std::int32_t length) = 0;
  virtual std::int32_t GetBhtDataPosition() const = 0;
  virtual void SetBhtDataPosition(std::int32_t position) = 0;

  virtual std::int32_t GetActiveTransfer() const = 0;
  virtual bool GetBhtUseBuffer() const = 0;
  virtual std::string GetBhtBufferText() const = 0;
  // BHTBuffer := text (a receive clears it, and fills it with the
  // received records once a receive into the buffer has succeeded).
  virtual void SetBhtBufferText(const std::string& text) = 0;
};

class CTransferHost : public CTransferLine,
                      public CTransferProgress,
                      public CReceiveFiles,
                      public CBhtHostServices {};

}  // namespace pelmora
