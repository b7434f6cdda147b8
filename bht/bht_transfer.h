// CBhtTransfer: the file-transfer protocol of BHT handheld data terminals, as the control
// drives it: the declared field sizes, the send (CBhtSender, on the send worker) and the
// receive, a state machine driven by arrival notifications on the host's thread; the receive
// worker only arms it, waits for its outcome (FileOutcome for code 1018, BufferOutcome for
// 2099) and ends it. The frames are bht/bht_frame.h; the bytes bht/bht_wire.h.
//
// Threads:
//  - the host's thread: the field sizes (while idle), the arrival handlers (OnBytesArrived,
//    OnBufferBytesArrived, CollectReplies), BreakReceive and its closing wait;
//  - the worker: SetOwner, SetCancel, Send, the preparation and end of a receive
//    (BeginReceive, BeginBufferReceive, EndReceive, BreakFromWorker, WaitOutWorkerBreak);
//  - any thread: the outcomes, HeldBytes, IsClosingEotPending, IsSendActive, RequestSendBreak.
// The receive state is guarded by receiveLock (checked by clang), taken by the handlers and by
// the worker's arming, breaking and ending; it is never held across a message pump. The
// end flags and results cross threads as atomics: a result is stored before its flag.
//
// Decisions this receive takes where a terminal could hand it something malformed:
//  - A received heading whose field lengths add up to less than 0 is malformed: it is answered
//    with NAK and never used to cut data frames.
//  - An ENQ after a frame is answered with NAK, so that a lost frame is sent again; a record
//    that then comes again unchanged was stored already and is acknowledged only. Once every
//    announced record is in, an ENQ gets ACK (see AnswerQuery, WaitForEot).
//  - A heading longer than the longest legal one (99 fields) without its ETX, or broken off by
//    EOT, ENQ, SOH or STX anywhere behind its SOH (in its name too), is malformed: NAK, and
//    its bytes are dropped.
//  - A frame left incomplete when the line has been quiet for 1.5 s is dropped; noise is
//    dropped up to the next byte that may begin something; rxText is bounded.
//  - Each arrival runs receive steps until the received text is used up or a frame waits for
//    more bytes, so that nothing is left behind a noise byte until the sender gives up.
//  - A write failure ends the receive at once (ACK, EOT, result 45); the wait for the sender's
//    answering EOT is made by EndReceive on the receive worker, never inside the arrival
//    notification, which would hold up the channel's event thread for its whole length.
//  - A break is applied once per receive, by the host's thread (BreakReceive) or by the worker
//    (BreakFromWorker) when the token was set before the receive was armed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bht/bht_frame.h"
#include "bht/bht_replies.h"
#include "bht/bht_sender.h"
#include "platform/annotated_mutex.h"
#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/engine_link.h"
#include "transfer/transfer_codes.h"
#include "transfer/transfer_host.h"

namespace pelmora {

class CBhtTransfer {
 public:
  static constexpr std::int32_t MAX_HEADING_FIELDS = bht::MAX_HEADING_FIELDS;
  static constexpr std::int32_t MAX_SEND_FIELDS = 255;

  CBhtTransfer();
  CBhtTransfer(const CBhtTransfer&) = delete;
  CBhtTransfer& operator=(const CBhtTransfer&) = delete;

  // Before each run.
  void SetOwner(CTransferHost* newOwner) { link.SetHost(newOwner); }
  // The run's cancellation, tested at every pass.
  void SetCancel(std::shared_ptr<const CCancelToken> token) {
    link.SetCancelToken(std::move(token));
  }

  // --- send ---
  int Send(std::string path, std::string transmissionName);
  void CollectReplies();  // arrivals while a send runs
  bool IsSendActive() const { return sendActive.load(); }
  void RequestSendBreak() { sendBreak = true; }  // tested at the send's next pass

  // --- receive ---
  int BeginReceive(std::string path) EXCLUDES(receiveLock);        // code 1018: 0, or 44
  int BeginBufferReceive(std::string path) EXCLUDES(receiveLock);  // code 2099: 0, or 44
  void EndReceive() EXCLUDES(receiveLock);                         // once the outcome is there
  void BreakReceive() EXCLUDES(receiveLock);
  // Applies a break the host's thread has not applied (its token was set before the receive
  // was armed); true when this side's EOT went out and the worker has to wait out the closing
  // wait itself (WaitOutWorkerBreak).
  bool BreakFromWorker() EXCLUDES(receiveLock);
  void WaitOutWorkerBreak() EXCLUDES(receiveLock);
  // A write failure ended the receive and the sender's EOT is still awaited.
  bool IsClosingEotPending() const { return closingEotPending.load(); }
  void OnBytesArrived() EXCLUDES(receiveLock);        // code 1018, while no send runs
  void OnBufferBytesArrived() EXCLUDES(receiveLock);  // code 2099
  // The result of the file being received (the whole receive for 1018) once it has ended;
  // none while it runs.
  std::optional<std::int32_t> FileOutcome() const;
  // The result of a 2099 receive once the whole sequence has ended; none while it runs.
  std::optional<std::int32_t> BufferOutcome() const;
  // Received bytes held and not yet consumed (a frame waiting for its rest, or noise).
  std::size_t HeldBytes() const EXCLUDES(receiveLock);

  // --- declared field sizes (host's thread, while idle) ---
  void ClearFieldSizes();
  int AddFieldSize(int size);  // returns the new count; ignored once 255 are declared

 private:
  // Where a receive stands.
  enum class EReceiveState {
    DONE,      // the exchange is over; nothing more is handled
    WAIT_ENQ,  // waiting for the sender's ENQ
    FRAMES,    // heading and data frames expected
    WAIT_EOT,  // every record the heading announced is in; waiting for the sender's EOT
    CLOSING,   // this side has broken off or given up; waiting for the sender's EOT
  };
  // What the sequencing of a 2099 receive waits for.
  enum class EBufferPhase {
    COUNT_FILE,  // the first file, whose last record announces the count
    FIRST_DATA,  // the count is known; the first data heading is awaited
    DATA,        // data files are received
  };
  enum class BreakStep { NONE, ENDED, CLOSING };

  // receive
  void Reset() REQUIRES(receiveLock);
  void SendByte(std::uint8_t byte);
  int PrepareReceive(const std::string& path, std::int32_t code) EXCLUDES(receiveLock);
  bool OpenReceivedFile(const std::string& path) REQUIRES(receiveLock);
  void TakeArrivedText() REQUIRES(receiveLock);
  void DropUpTo(const char* wanted, std::size_t count) REQUIRES(receiveLock);
  void AnswerQuery() REQUIRES(receiveLock);
  void WaitForEnq() REQUIRES(receiveLock);
  void ReceiveFrames() REQUIRES(receiveLock);
  void OnHeading() REQUIRES(receiveLock);
  void OnDataFrame() REQUIRES(receiveLock);
  bool StoreRecord() REQUIRES(receiveLock);  // false after a write failure (handled)
  void EotTest() REQUIRES(receiveLock);
  void WaitForEot() REQUIRES(receiveLock);
  void AwaitClosingEot() REQUIRES(receiveLock);
  void WriteFailure() REQUIRES(receiveLock);
  BreakStep ApplyBreak(bool onHostThread) REQUIRES(receiveLock);
  void ClosingWait();
  void BrokenPass();
  void Finish(int code);
  void FinishAll(int code);
  void StartNextFile() REQUIRES(receiveLock);
  void ArrivedStep() REQUIRES(receiveLock);
  void AwaitEotAfterWriteFailure();
  void CommitOrGiveUp() REQUIRES(receiveLock);
  bht::EHeadingCut TakeHeadingFrame() REQUIRES(receiveLock);
  bht::EDataCut TakeDataFrame() REQUIRES(receiveLock);
  void AdoptHeading(const bht::CHeading& heading) REQUIRES(receiveLock);

  // Set by the worker before each run, read by the handlers of that run: the host and the run's
  // token, with the closing waits' passes and pauses.
  CEngineLink link;

  // The send's (worker; the replies collect on the host's thread under their own lock).
  std::int32_t sendFieldCount = 0;
  std::array<std::int32_t, MAX_SEND_FIELDS> sendFieldSizes{};
  CBhtReplies replies;
  std::atomic<bool> sendActive{false};
  std::atomic<bool> sendBreak{false};

  // The end of the receive: its flag and, stored before it, its result (valid once set).
  std::atomic<bool> finished{false};
  std::atomic<std::int32_t> result{RESULT_OK};
  std::atomic<bool> bufferFinished{false};
  std::atomic<std::int32_t> bufferResult{RESULT_OK};
  std::atomic<std::int32_t> transferCode{0};  // 1018 or 2099 while a receive is armed, else 0
  std::atomic<bool> breakApplied{false};      // this receive's break has been applied once
  // A write failure ended the receive; the sender's answering EOT is still awaited.
  std::atomic<bool> closingEotPending{false};

  mutable platform::CMutex receiveLock;
  std::string rxText GUARDED_BY(receiveLock);  // received bytes not yet consumed
  EReceiveState rxState GUARDED_BY(receiveLock) = EReceiveState::DONE;
  // The last heading taken from rxText, as its bytes gave it.
  bht::CHeading heading GUARDED_BY(receiveLock);
  std::string dataFrame GUARDED_BY(receiveLock);           // the last data frame taken
  std::string recordText GUARDED_BY(receiveLock);          // its record
  std::int32_t recordsInFile GUARDED_BY(receiveLock) = 0;  // records since the last heading
  EBufferPhase bufferPhase GUARDED_BY(receiveLock) = EBufferPhase::COUNT_FILE;
  // Records expected: the heading's count (1018), the announced count (2099).
  std::int32_t recordCount GUARDED_BY(receiveLock) = 0;
  std::int32_t recordLength GUARDED_BY(receiveLock) = 0;
  std::int32_t recordsDone GUARDED_BY(receiveLock) = 0;  // records stored, for the progress
  bool firstFilePending GUARDED_BY(receiveLock) = false;
  bool dataFilesPending GUARDED_BY(receiveLock) = false;
  platform::CFile file GUARDED_BY(receiveLock);
  std::string receivePath GUARDED_BY(receiveLock);  // the host may commit it elsewhere
  // What the ENQ rule needs (see AnswerQuery).
  std::int32_t framesTaken GUARDED_BY(receiveLock) = 0;  // frames since the opening ENQ's ACK
  bool frameBegun GUARDED_BY(receiveLock) = false;       // bytes of a frame have arrived since then
  // This side's last answer was the ACK of a stored record, and that ACK may have been lost:
  // the record may come again.
  bool lastAnswerStoredRecord GUARDED_BY(receiveLock) = false;
  bool repeatMayCome GUARDED_BY(receiveLock) = false;
  std::string lastRecord GUARDED_BY(receiveLock);        // the record last stored
  std::int64_t lastArrival GUARDED_BY(receiveLock) = 0;  // the host's clock at the last arrival, ms
};

}  // namespace pelmora
