// CBhtTransfer: the file-transfer protocol of BHT handheld data terminals, as the control
// drives it: the declared field sizes, the send (CBhtSender, on the send worker) and the
// receive, a state machine driven by arrival notifications on the host's thread; the receive
// worker only arms it, waits for `finished` (code 1018) or `bufferFinished` (code 2099) and
// ends it. The frames are bht/bht_frame.h; the bytes bht/bht_wire.h.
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
#include <mutex>
#include <string>
#include <vector>

#include "bht/bht_frame.h"
#include "bht/bht_replies.h"
#include "bht/bht_sender.h"
#include "platform/annotated_mutex.h"
#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/transfer_codes.h"
#include "transfer/transfer_host.h"

namespace pelmora {

constexpr std::int32_t RESULT_PENDING = 247;  // result / bufferResult while a receive runs

// Receive states.
constexpr std::int32_t RX_DONE = 51;
constexpr std::int32_t RX_WAIT_ENQ = 52;
constexpr std::int32_t RX_FRAMES = 53;
constexpr std::int32_t RX_WAIT_EOT = 54;
constexpr std::int32_t RX_CLOSING = 55;

class CBhtTransfer {
 public:
  static constexpr std::int32_t MAX_HEADING_FIELDS = bht::MAX_HEADING_FIELDS;
  static constexpr std::int32_t MAX_SEND_FIELDS = 255;

  CBhtTransfer();
  CBhtTransfer(const CBhtTransfer&) = delete;
  CBhtTransfer& operator=(const CBhtTransfer&) = delete;

  // Runs on the control's worker thread, before each run.
  void SetOwner(CTransferHost* newOwner) { owner = newOwner; }
  // Runs on the worker thread, before each run: the run's cancellation, tested at every pass.
  void SetCancel(std::shared_ptr<const CCancelToken> token) { cancel = std::move(token); }

  // --- send (send worker) ---
  int Send(std::string path, std::string transmissionName);
  // Runs on the host's thread: arrivals while sendActive.
  void CollectReplies();

  // --- receive ---
  int BeginReceive(std::string path);        // receive worker, code 1018: 0, or 44
  int BeginBufferReceive(std::string path);  // receive worker, code 2099: 0, or 44
  void EndReceive();                         // receive worker, once finished / bufferFinished
  void BreakReceive();                       // host's thread
  // Receive worker: applies a break the host's thread has not applied (its token was set
  // before the receive was armed); true when this side's EOT went out and the worker has to
  // wait out the closing wait itself (WaitOutWorkerBreak).
  bool BreakFromWorker();
  void WaitOutWorkerBreak();  // receive worker
  // Any thread: a write failure ended the receive and the sender's EOT is still awaited.
  bool IsClosingEotPending() const { return closingEotPending.load(); }
  void OnBytesArrived();        // host's thread: code 1018, !sendActive
  void OnBufferBytesArrived();  // host's thread: code 2099

  // --- declared field sizes (host's thread, while idle) ---
  void ClearFieldSizes();
  int AddFieldSize(int size);  // returns the new count; ignored once 255 are declared
  int GetRecordCount() const { return recordCount; }

  // --- frames of the receive (exposed for the tests) ---
  void Reset();
  void SendByte(std::uint8_t byte);
  std::int32_t TakeHeadingFrame();  // rxText begins with SOH: 60, 61, 62 or 66
  std::int32_t TakeDataFrame();     // rxText begins with STX: 63, 64 or 65

  // --- state (the control reads and writes the atomics directly) ---
  CTransferHost* owner = nullptr;
  std::string rxText;
  std::string headingFrame;
  std::int32_t headingRecordCount = 0;
  std::int32_t headingFieldCount = 0;
  std::array<std::int32_t, MAX_HEADING_FIELDS> headingFieldLengths{};
  std::int32_t headingRecordLength = 0;
  std::int32_t bccIndex = 0;
  std::string dataFrame;
  std::int32_t recordsInFile = 0;
  std::string recordText;
  std::int32_t bufferPhase = 0;
  std::int32_t recordCount = 0;
  std::int32_t recordLength = 0;
  std::int32_t recordsDone = 0;
  std::atomic<std::int32_t> transferCode{0};
  std::int32_t rxState = RX_DONE;
  bool firstFilePending = false;
  bool dataFilesPending = false;
  platform::CFile file;
  std::string receivePath;  // the target of a file receive; the host may commit it elsewhere
  std::string fileName;
  std::int32_t sendFieldCount = 0;
  std::array<std::int32_t, MAX_SEND_FIELDS> sendFieldSizes{};
  std::atomic<bool> sendActive{false};
  std::atomic<int> result{RESULT_PENDING};
  std::atomic<int> bufferResult{RESULT_PENDING};
  std::atomic<bool> finished{false};
  std::atomic<bool> bufferFinished{false};

 private:
  enum class BreakStep { NONE, ENDED, CLOSING };

  // receive
  int PrepareReceive(const std::string& path, std::int32_t code);
  bool OpenReceivedFile(const std::string& path);
  void TakeArrivedText();
  void DropUpTo(const char* wanted, std::size_t count);
  void AnswerQuery();
  void WaitForEnq();
  void ReceiveFrames();
  void OnHeading();
  void OnDataFrame();
  bool StoreRecord();  // false after a write failure (handled)
  void EotTest();
  void WaitForEot();
  void AwaitClosingEot();
  void WriteFailure();
  BreakStep ApplyBreak(bool onHostThread) REQUIRES(receiveLock);
  void ClosingWait();
  void BrokenPass();
  void Finish(int code);
  void StartNextFile();
  void ArrivedStep() REQUIRES(receiveLock);
  void AwaitEotAfterWriteFailure();
  void CommitOrGiveUp() REQUIRES(receiveLock);

  void AdoptHeading(const bht::CHeading& heading);

  std::shared_ptr<const CCancelToken> cancel;
  CBhtReplies replies;  // the send's
  // Guards the receive state (rxText, rxState, the heading members, the file while a receive
  // is armed) between the handlers on the host's thread and the worker arming, breaking or
  // ending the receive. Never held across a message pump.
  platform::CMutex receiveLock;
  std::atomic<bool> breakApplied{false};  // this receive's break has been applied once
  // A write failure ended the receive; the sender's answering EOT is still awaited.
  std::atomic<bool> closingEotPending{false};
  // Receive: what the ENQ rule needs (see AnswerQuery).
  std::int32_t framesTaken = 0;         // complete frames since the opening ENQ was answered
  bool frameBegun = false;              // bytes of a frame have arrived since then
  bool lastAnswerStoredRecord = false;  // this side's last answer was the ACK of a stored record
  bool repeatMayCome = false;           // that ACK may have been lost: the record may come again
  std::string lastRecord;               // the record last stored
  std::int64_t lastArrival = 0;         // the host's clock at the last arrival, ms
};

}  // namespace pelmora
