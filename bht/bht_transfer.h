// CBhtTransfer: the file-transfer protocol of BHT handheld data terminals.
//
// A BHT file is a heading (name, record count, field lengths) followed by records of one fixed
// length, one record per data frame (see bht/bht_wire.h for the bytes). The send is a procedure
// on the control's send worker: ENQ until the terminal answers ACK, the heading, one frame per
// record, each answered, then EOT. The receive is a state machine driven by arrival
// notifications on the host's thread; the control's receive worker only waits for `finished`
// (code 1018) or `bufferFinished` (code 2099).
//
// Decisions this engine takes where a terminal or a host could hand it something malformed:
//  - A send refuses with 100, before any byte goes out, a declaration that cannot be written as
//    a well-formed heading: more than 99 fields, a field size below 0 or above 99, a record
//    length of 0, or more than 99999 records.
//  - Records of any declared length (up to 99 x 99 bytes) are staged in areas of their own
//    length; no fixed-size area is ever written past.
//  - A received heading whose field lengths add up to less than 0 is malformed: it is answered
//    with NAK and never used to cut data frames.
//  - A send refuses with 100, before any byte goes out, data that does not end with a whole
//    record (the rest would otherwise be lost without a word).
//  - The closing phase of a send waits for the terminal's ACK to its own EOT, and without that
//    ACK the send ends with 147, never with success (see ClosingPhase).
//  - An ENQ after a frame is answered with NAK, so that a lost frame is sent again; a record
//    that then comes again unchanged was stored already and is acknowledged only. Once every
//    announced record is in, an ENQ gets ACK (see AnswerQuery, WaitForEot).
//  - A heading longer than the longest legal one (99 fields) without its ETX, or broken off by
//    EOT, ENQ, SOH or STX after its name, is malformed: NAK, and its bytes are dropped.
//  - A frame left incomplete when the line has been quiet for 1.5 s is dropped; noise is
//    dropped up to the next byte that may begin something; rxText is bounded.
//  - Each arrival runs receive steps until the received text is used up or a frame waits for
//    more bytes, so that nothing is left behind a noise byte until the sender gives up.
//  - A write failure ends the receive at once (ACK, EOT, result 45); the wait for the sender's
//    answering EOT is made by EndReceive on the receive worker, never inside the arrival
//    notification, which would hold up the channel's event thread for its whole length.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/transfer_codes.h"
#include "transfer/transfer_host.h"

namespace pelmora {

constexpr std::int32_t RESULT_PENDING = 247;  // result / bufferResult while a receive runs

// Outcomes of cutting frames out of the received text.
constexpr std::int32_t HEADING_TAKEN = 60;
constexpr std::int32_t HEADING_BAD_BCC = 61;
constexpr std::int32_t HEADING_INCOMPLETE = 62;
constexpr std::int32_t DATA_TAKEN = 63;
constexpr std::int32_t DATA_REJECTED = 64;
constexpr std::int32_t DATA_INCOMPLETE = 65;
// Lengths that add up to less than 0, a heading longer than the longest legal one (99 fields)
// without its ETX, or one broken off by a control character after its name.
constexpr std::int32_t HEADING_MALFORMED = 66;
// Send: the data does not end with a whole record; refused before any traffic.
constexpr std::int32_t RESULT_BHT_PARTIAL_RECORD = RESULT_NOT_HANDLED;  // 100

// Receive states.
constexpr std::int32_t RX_DONE = 51;
constexpr std::int32_t RX_WAIT_ENQ = 52;
constexpr std::int32_t RX_FRAMES = 53;
constexpr std::int32_t RX_WAIT_EOT = 54;
constexpr std::int32_t RX_CLOSING = 55;

class CBhtTransfer {
 public:
  static constexpr std::int32_t MAX_HEADING_FIELDS = 200;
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

  // --- frames (exposed for the tests; the send and receive use them) ---
  void Reset();
  void BuildHeading();  // txFrame := heading without ETX and BCC
  void SendFrame();     // completes txFrame with ETX and BCC and sends it
  void SendByte(std::uint8_t byte);
  std::int32_t TakeHeadingFrame();  // rxText begins with SOH: 60, 61, 62 or 66
  std::int32_t CutHeading(std::size_t etx);
  void ParseHeading();
  std::int32_t TakeDataFrame();  // rxText begins with STX: 63, 64 or 65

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
  std::int32_t recordIndex = 0;
  CByteBuffer rxBytes;  // guarded by rxLock
  CByteBuffer txFrame;
  std::atomic<bool> sendActive{false};
  std::atomic<int> result{RESULT_PENDING};
  std::atomic<int> bufferResult{RESULT_PENDING};
  std::atomic<bool> finished{false};
  std::atomic<bool> bufferFinished{false};

 private:
  enum class BreakStep { NONE, ENDED, CLOSING };

  // send
  int PrepareSend(const std::string& path, const std::string& transmissionName);
  bool DeclarationIsWellFormed() const;
  int OpeningPhase();
  int RecordPhase();
  int ClosingPhase(int outcome);
  int ReadRecord(bool again);
  bool Pass();  // pause 100 ms, pump, test the break request; false when a break is requested
  bool BreakRequested() const;
  int Broken();
  int EndWithEot(int outcome);
  void CloseSendFile();
  bool RepliesEmpty();
  std::int32_t FirstReply();  // -1 when empty
  void DropFirstReply();
  void ClearReplies();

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
  BreakStep ApplyBreak(bool onHostThread);  // caller holds receiveLock
  void ClosingWait();
  void Finish(int code);
  void StartNextFile();
  void ArrivedStep();  // caller holds receiveLock

  std::shared_ptr<const CCancelToken> cancel;
  std::mutex rxLock;  // guards rxBytes
  // Guards the receive state (rxText, rxState, the heading members, the file while a receive
  // is armed) between the handlers on the host's thread and the worker arming, breaking or
  // ending the receive. Never held across a message pump.
  std::mutex receiveLock;
  std::atomic<bool> breakApplied{false};  // this receive's break has been applied once
  // A write failure ended the receive; the sender's answering EOT is still awaited.
  std::atomic<bool> closingEotPending{false};
  std::int64_t dataLength = 0;  // send: bytes available for records
  // Receive: what the ENQ rule needs (see AnswerQuery).
  std::int32_t framesTaken = 0;         // complete frames since the opening ENQ was answered
  bool frameBegun = false;              // bytes of a frame have arrived since then
  bool lastAnswerStoredRecord = false;  // this side's last answer was the ACK of a stored record
  bool repeatMayCome = false;           // that ACK may have been lost: the record may come again
  std::string lastRecord;               // the record last stored
  std::chrono::steady_clock::time_point lastArrival;
};

}  // namespace pelmora
