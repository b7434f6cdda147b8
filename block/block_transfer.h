// CBlockTransfer: the engine of transfer code 4809, one file carried in ASCII-framed blocks.
//
// A file travels as one header frame (size and name) and data frames of 128 file bytes, each
// framed STX 0x01 ... ETX with space-padded decimal fields and an XOR checksum of the payload;
// the receiver steers with three-byte control frames (request, accept, end). The procedures
// run on the control's worker thread; OnBytesArrived and Abort run on the host's thread. The
// engine reaches the line only through its CTransferHost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/transfer_codes.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// Wire constants of the block protocol.
constexpr std::uint8_t BLOCK_STX = 0x02;
constexpr std::uint8_t BLOCK_ETX = 0x03;
constexpr std::uint8_t BLOCK_MARK = 0x01;  // second byte of a header or data frame
constexpr std::uint8_t BLOCK_REQUEST = 0x0E;
constexpr std::uint8_t BLOCK_ACCEPT = 0x0F;
constexpr std::uint8_t BLOCK_END = 0x12;
constexpr std::int32_t BLOCK_FRAME_SIZE = 142;
constexpr std::int32_t BLOCK_PAYLOAD_SIZE = 128;
constexpr std::int32_t BLOCK_NAME_LENGTH = 14;       // longest transmission name
constexpr std::int32_t BLOCK_LARGEST_FILE = 999999;  // what the 6 size digits can say
constexpr std::int32_t BLOCK_LAST_NUMBER = 9999;     // numbering restarts at 1 after it

// Send: a file longer than the header's size field can describe is refused before anything
// goes on the line.
constexpr std::int32_t RESULT_BLOCK_FILE_TOO_LARGE = RESULT_NOT_HANDLED;  // 100
// Receive: a header announcing a size below 0, or no digits at all, is answered with the end
// frame.
constexpr std::int32_t RESULT_BLOCK_BAD_SIZE = RESULT_FILE_WRITE_FAILED;  // 45
// Receive: the sender kept sending frames out of sequence although they were asked for again;
// the receiver ends the transfer with the end frame.
constexpr std::int32_t RESULT_BLOCK_OUT_OF_SEQUENCE = RESULT_TERMINAL_SILENT;  // 147
// Frames out of sequence asked for again, one after the other, before the receiver gives up.
constexpr std::int32_t BLOCK_SEQUENCE_REQUESTS = 10;
// Received bytes an engine keeps while it looks for a frame; older ones are dropped.
constexpr std::int32_t BLOCK_RX_LIMIT = 4096;

class CBlockTransfer {
 public:
  CBlockTransfer();
  ~CBlockTransfer();
  CBlockTransfer(const CBlockTransfer&) = delete;
  CBlockTransfer& operator=(const CBlockTransfer&) = delete;

  // Runs on the worker thread, before each run. Not owned.
  void SetOwner(CTransferHost* newOwner);
  // Runs on the worker thread, before a run: the token that also stops it (null: none).
  void SetCancelToken(std::shared_ptr<const CCancelToken> token);

  // Runs on the worker thread. Sends one file; result code (0 when the receiver accepted the
  // end frame).
  int Send(std::string path, std::string transmissionName);
  // Runs on the worker thread. Receives one file into path; an empty transmission name takes
  // any announced name. receivedName is set once a header has been accepted.
  int Receive(std::string path, std::string transmissionName, std::string& receivedName);
  // Runs on the host's thread: moves the pending received bytes into rxBuffer. True when they
  // may end the wait the procedure is in.
  bool OnBytesArrived();
  // Runs on the host's thread: asks the running procedure to stop (result 50).
  void Abort();

 private:
  // What the sender found at the front of rxBuffer after a pass.
  enum class CBlockAnswer { NONE, ACCEPT, REQUEST, END, OTHER };

  // Send phases (worker thread).
  int WaitForReceiver();
  int ExchangeHeader();
  int ExchangeData();
  int EndSend();
  CBlockAnswer TakeAnswer(bool clearOther);
  int ConfirmLastFrame();
  // Receive phases (worker thread).
  int AnnounceReadiness();
  int TakeHeader(const std::string& expectedName, std::string& receivedName);
  int TakeData();
  int EndReceive();

  // What the receiver found at the front of rxBuffer.
  enum class CArrival { NONE, FRAME, END };
  // What became of a correct frame that was not the one awaited.
  enum class COtherFrame { ANSWERED, GIVE_UP };
  // Receive helpers (worker thread).
  int AwaitFrame(unsigned quietLimit, CArrival& arrival);
  CArrival ExamineFront();   // caller holds rxLock
  void DropUnusableFront();  // caller holds rxLock
  void DropStaleFrame();     // caller holds rxLock
  bool NoteArrivals();       // caller holds rxLock
  unsigned QuietMilliseconds() const;
  void Prompt();
  void Answer(std::uint8_t code, unsigned pauseMilliseconds);
  void Accepted(std::int32_t number);
  COtherFrame TakeOtherFrame(bool repeat);
  bool OpenReceivedFile(const std::string& path);
  bool SizeFieldHasDigits() const;  // caller holds rxLock

  // Frames (worker thread).
  void BuildHeaderFrame();
  bool BuildDataFrame();
  void WriteNumberField(std::int32_t value, std::int32_t digits, std::int32_t column);
  std::uint8_t FrameChecksum() const;
  std::uint8_t ReceivedChecksum() const;  // caller holds rxLock
  void ParseHeaderFrame();                // caller holds rxLock
  void ParseDataFrame();                  // caller holds rxLock
  bool IsRepeatOfAccepted() const;        // caller holds rxLock

  // Link operations (worker thread).
  void SendByte(std::uint8_t byte);
  void SendFrame();
  void SendControl(std::uint8_t code);
  bool WriteBlockData(std::int32_t count);  // caller holds rxLock
  void Pump();
  bool Pass(unsigned pauseMilliseconds);  // pause, pump; false once an abort is asked for
  bool StopAsked() const;                 // an abort, or the token set
  int CloseWith(int result);
  bool CloseReceived();

  std::atomic<CTransferHost*> owner{nullptr};
  std::shared_ptr<const CCancelToken> cancel;
  std::string currentPath;
  platform::CFile file;
  std::int32_t fileSize = 0;
  std::string currentName;
  std::atomic<bool> abortRequested{false};
  std::int32_t bytesRead = 0;
  std::int32_t blockNumber = 0;
  std::int32_t bytesWritten = 0;
  std::int32_t rxChecksum = 0;
  std::int32_t rxBlockNumber = 0;
  CByteBuffer rxBuffer;
  CByteBuffer txBuffer;
  std::uint8_t acceptedPayload[BLOCK_PAYLOAD_SIZE] = {};  // of the frame last accepted

  // Receive: the frame sequence. Each frame the sender sends waits for exactly one answer; a
  // request sent because the line went quiet may cross a frame already on its way, and the
  // sender then sends that frame once more than the receiver answers: `surplus` counts such
  // prompts for the frame `promptedFor`, and a repeat of that frame after it was accepted
  // is taken without a second accept (which the sender would take for its next frame's).
  std::int32_t expectedNumber = 1;
  std::int32_t lastAccepted = 0;  // 0 before the header
  std::int32_t promptedFor = 0;
  std::int32_t surplus = 0;
  std::int32_t outOfSequence = 0;
  std::int64_t arrivedCount = 0;  // bytes ever appended to rxBuffer; guarded by rxLock
  std::int64_t seenArrived = 0;
  std::chrono::steady_clock::time_point lastActivity;
  mutable std::mutex rxLock;  // guards rxBuffer and arrivedCount
};

}  // namespace pelmora
