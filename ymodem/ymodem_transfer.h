// CYModemTransfer: the YModem batch engine (transfer code 6201), CRC-16 only.
//
// Sends 1024-byte data blocks and accepts 128- and 1024-byte ones; block 0 carries a file name
// and a decimal size. The engine keeps the file list (the files to send, or the files received),
// builds and checks blocks, and runs one batch send or one batch receive over the host's
// services. The procedures run on the control's worker thread; OnBytesArrived runs on the host's
// thread; the two share rxBuffer under rxLock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// Wire bytes.
constexpr std::uint8_t YMODEM_SOH = 0x01;  // block of 128 data bytes
constexpr std::uint8_t YMODEM_STX = 0x02;  // block of 1024 data bytes
constexpr std::uint8_t YMODEM_EOT = 0x04;
constexpr std::uint8_t YMODEM_ACK = 0x06;
constexpr std::uint8_t YMODEM_NAK = 0x15;
constexpr std::uint8_t YMODEM_CAN = 0x18;
constexpr std::uint8_t YMODEM_C = 0x43;

constexpr std::int32_t YMODEM_SHORT_DATA = 128;
constexpr std::int32_t YMODEM_LONG_DATA = 1024;
constexpr std::int32_t YMODEM_BLOCK_OVERHEAD = 5;  // lead byte, number, complement, CRC x2
constexpr std::int32_t YMODEM_HEADER_BLOCK_SIZE = YMODEM_SHORT_DATA + YMODEM_BLOCK_OVERHEAD;

// The send refuses names longer than this many bytes (result 48).
constexpr std::size_t YMODEM_MAX_NAME = 12;
// AddFile refuses a new entry once the list holds more than this many.
constexpr std::int32_t YMODEM_LIST_LIMIT = 200;
// The receive ends with result 50 once the list holds this many received files.
constexpr std::int32_t YMODEM_RECEIVE_LIMIT = 200;
// Block 0 carries the size as a signed 32-bit decimal: larger files cannot be announced and are
// refused before anything is sent (result 44).
constexpr std::int64_t YMODEM_MAX_FILE_SIZE = 0x7FFFFFFF;
// ParseHeaderBlock's fileSize for a size text that is missing, not a decimal number, negative
// or too large for 32 bits: the length is unknown, the receive writes whole blocks and the
// sender's EOT ends the file.
constexpr std::int32_t YMODEM_SIZE_UNKNOWN = -1;
// fileTime and fileMode when block 0 does not carry them.
constexpr std::int64_t YMODEM_TIME_UNKNOWN = -1;
constexpr std::int32_t YMODEM_MODE_UNKNOWN = -1;
// Bad, missing or out-of-turn blocks (and unanswered prompts) in a row after which a side gives
// up and cancels the transfer.
constexpr int YMODEM_MAX_RETRIES = 20;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR) through a table
// shared by every engine in the process and built once, safely against concurrent first use.
// Runs on any thread.
std::uint16_t YModemCrc16(const std::uint8_t* data, std::int32_t length);

// The file part of a path to send: the text after the last backslash or slash.
std::string YModemSendName(const std::string& path);
// A received name reduced to its last component: everything up to and including the last
// backslash, slash or colon is dropped.
std::string YModemReduceName(const std::string& name);

class CYModemTransfer {
 public:
  CYModemTransfer();
  ~CYModemTransfer();
  CYModemTransfer(const CYModemTransfer&) = delete;
  CYModemTransfer& operator=(const CYModemTransfer&) = delete;

  // Runs on the worker thread, before each run. Not owned.
  void SetOwner(CTransferHost* owner);

  // Runs on the send worker. A non-empty path sends that one file; an empty path sends every
  // list entry in order. Returns a result code (0, 41, 44, 47, 48, 50).
  int SendBatch(std::string path);
  // Runs on the receive worker. Receives a batch into directory and lists the full path of
  // every completely received file. Returns a result code (0, 41, 44, 45, 50, 100).
  int ReceiveBatch(std::string directory);
  // Runs on the worker thread, before each run: the run's cancellation token (may be null).
  // A token set before the run began stops it like a break during the run.
  void SetCancelToken(std::shared_ptr<const CCancelToken> token);
  // Runs on the host's thread: moves the pending received bytes into rxBuffer. True when they
  // may end the wait the procedure is in.
  bool OnBytesArrived();

  // Set true by the control (host's thread) to stop the running send or receive.
  std::atomic<bool> abortRequested{false};

  // The file list. Runs on the host's thread between transfers, on the worker during one.
  void ClearFiles();
  int AddFile(std::string path);  // 1 when the list already holds more than 200, else 0
  int GetFileCount() const;
  std::string GetFile(int index) const;  // empty when index is out of range
  // Runs on the worker thread: the whole list at once (a send's batch, a receive's files).
  void SetFiles(const std::vector<std::string>& paths) { files = paths; }
  const std::vector<std::string>& GetFiles() const { return files; }

  // --- Block operations (worker thread; public so that they can be checked on their own) ---
  // txBuffer := block 0 for currentName and fileSize, without CRC.
  void BuildHeaderBlock();
  // txBuffer := the next data block from file, without CRC; false on a read error or a short
  // read before the announced end.
  bool BuildDataBlock();
  // txBuffer := the end-of-batch block (block 0 with an empty name), without CRC.
  void BuildEndOfBatchBlock();
  // Appends the CRC of txBuffer bytes 3 .. 2 + n, high byte first.
  void AppendCrc(std::int32_t n);
  // Checks the block of n data bytes at the front of rxBuffer: the number byte and its
  // complement must add up to 0xFF and the CRC must match. Sets receivedBlock from the number
  // byte. The caller makes sure n + 5 bytes are there.
  bool CheckBlock(std::int32_t n);
  // Byte 3 of the block at the front of rxBuffer is 0x00 (empty name).
  bool IsEndOfBatch();
  // currentName, fileSize, fileTime and fileMode from block 0 of n data bytes at the front of
  // rxBuffer; the fields are looked for up to the end of the data field.
  void ParseHeaderBlock(std::int32_t n = YMODEM_SHORT_DATA);

  // State, readable by tests.
  const CByteBuffer& GetTxBuffer() const { return txBuffer; }
  std::string currentName;
  std::string currentPath;
  std::int32_t fileSize = 0;
  // Modification time (seconds since 1970, UTC) and mode bits: read from the file before a
  // send and carried in block 0 as octal numbers after the size; parsed from a received block 0.
  std::int64_t fileTime = YMODEM_TIME_UNKNOWN;
  std::int32_t fileMode = YMODEM_MODE_UNKNOWN;
  std::int32_t bytesRead = 0;
  std::int32_t bytesWritten = 0;
  std::uint8_t blockNumber = 0;
  std::uint8_t receivedBlock = 0;
  std::uint8_t expectedBlock = 0;
  platform::CFile file;
  // Appends bytes to rxBuffer as OnBytesArrived would (any thread).
  void AppendReceived(const std::uint8_t* data, std::int32_t count);

 private:
  // What a wait found at the front of rxBuffer.
  enum class CFront { EMPTY, BLOCK, PARTIAL_BLOCK, EOT, CANCEL, LONE_CAN, OTHER };

  // Link operations (worker thread).
  void SendFrame();
  void SendByte(std::uint8_t byte);
  void CancelOnAbort();
  void CancelOnPeer();
  void CancelOnLocalFailure();
  void SendCanFour();
  void Pump();
  void Pause(unsigned milliseconds);
  // One pass of a wait: pause, pump, then true when an abort was asked for.
  bool Pass(unsigned milliseconds);
  // The control's break or the run's token.
  bool Cancelled() const;
  // Pass, and on an abort the cancel that tells the peer.
  bool PassOrCancel(unsigned milliseconds);
  bool WriteBlockData(std::int32_t count);
  void AdvanceExpected();
  void StartRun();
  void NoteSent();
  bool LineSilentFor(std::chrono::milliseconds time) const;
  bool NothingArrivedFor(std::chrono::milliseconds time) const;
  static std::int64_t Now();

  // rxBuffer under rxLock (worker thread).
  std::int32_t RxLength();
  std::uint8_t RxAt(std::int32_t position);
  void RxRemoveFront(std::int32_t count);
  void RxClear();
  // Removes, in one step, every leading byte that is none of the given ones.
  void RxDropUntil(std::initializer_list<std::uint8_t> wanted);
  // Receive: classifies the front of rxBuffer (dropping nothing); n is the block's data length.
  CFront ExamineFront(std::int32_t& n);
  // Receive: drops what arrives until the line is quiet (PHASE_DONE), until a resent block
  // begins, or until an abort.
  int PurgeUntilQuiet();

  // Send phases.
  int CheckBatch(const std::string& path);
  int SendOneFile(bool firstFile);
  int OpenForSending();
  void ReadFileAttributes();
  int WaitForFirstC();
  int SendHeader();
  int SendData();
  int SendEndOfFile();
  int SendEndOfBatch();
  // Send: the CAN pair, a lone CAN still waiting for its partner, or neither.
  int PeerCancelled();

  // Receive phases.
  int ReceiveHandshake();
  int ReceiveHeader();
  int AnswerHeader(const std::string& directory);
  int ReceiveData();
  int TakeBlock(std::int32_t n, bool sizeKnown);
  int ReceiveEndOfFile();
  int OpenForReceiving(const std::string& directory);
  // Receive: a bad or out-of-turn block (or silence): counts the retry, lets the line go quiet
  // and asks again with prompt; gives up after YMODEM_MAX_RETRIES.
  int Retry(int& retries, std::uint8_t prompt, bool purge);

  CTransferHost* owner = nullptr;
  std::shared_ptr<const CCancelToken> cancel;
  std::vector<std::string> files;
  bool singleFile = false;
  std::int32_t fileIndex = 0;
  std::mutex rxLock;
  CByteBuffer rxBuffer;  // guarded by rxLock
  CByteBuffer txBuffer;
  std::atomic<std::int64_t> lastSent{0};     // steady-clock ticks of the last byte sent
  std::atomic<std::int64_t> lastArrival{0};  // steady-clock ticks of the last byte received
  bool frontAfterGap = false;  // guarded by rxLock: rxBuffer's content came after a quiet gap
};

}  // namespace pelmora
