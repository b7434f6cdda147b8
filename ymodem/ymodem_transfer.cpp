#include "ymodem/ymodem_transfer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "control/transfer_codes.h"
#include "platform/message_loop.h"

namespace pelmora {

namespace {

// A phase function's "go on with the next phase"; every other value is a result code.
constexpr int PHASE_DONE = -1;

constexpr std::uint16_t CRC_POLYNOMIAL = 0x1021;
constexpr std::int32_t WORK_AREA = 2000;  // bytes taken from the host per ReceiveBytes call
constexpr std::uint8_t PADDING = 0xFF;    // fills the last data block of a file

// Pauses, in milliseconds.
constexpr unsigned PAUSE_BLOCK_WAIT = 10;
constexpr unsigned PAUSE_EOT_WAIT = 1;
constexpr unsigned PAUSE_BEFORE_BLOCK = 1;
constexpr unsigned PAUSE_AFTER_HEADER = 100;
constexpr unsigned PAUSE_HANDSHAKE = 200;
constexpr unsigned PAUSE_LONG = 100;
constexpr unsigned PAUSE_SHORT = 10;

// A receive that has heard nothing for this long while waiting re-prompts the sender: a block
// or an answer lost to line noise would otherwise leave both sides waiting for ever.
constexpr std::chrono::milliseconds RESYNC_SILENCE{1000};
// The send's end-of-batch block is sent again after this much silence, at most this often.
constexpr std::chrono::milliseconds END_OF_BATCH_SILENCE{3000};
constexpr int END_OF_BATCH_RESENDS = 3;

// Runs once, at compile time: entry i is i << 8 shifted left eight times, XOR-ing the
// polynomial whenever a 1 bit falls out.
constexpr std::array<std::uint16_t, 256> BuildCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? ((crc << 1) ^ CRC_POLYNOMIAL) : (crc << 1);
      crc &= 0xFFFF;
    }
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

// A constant: shared by every engine in the process and never written, so concurrent first
// use needs no synchronisation.
constexpr std::array<std::uint16_t, 256> CRC_TABLE = BuildCrcTable();

bool IsSeparator(char c, bool withColon) {
  return c == '\\' || c == '/' || (withColon && c == ':');
}

std::string AfterLastSeparator(const std::string& path, bool withColon) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1], withColon)) return path.substr(i);
  }
  return path;
}

bool IsWhiteSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The size text of block 0: white space, an optional sign, digits; the rest is ignored. A size
// that is negative or does not fit in 32 bits is unknown.
std::int32_t ParseSizeText(const std::uint8_t* text, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length && IsWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > YMODEM_MAX_FILE_SIZE) return YMODEM_SIZE_UNKNOWN;
  }
  if (negative && value != 0) return YMODEM_SIZE_UNKNOWN;
  return static_cast<std::int32_t>(value);
}

// A reduced name that would not name a file inside the receive directory.
bool IsUnusableName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

// Runs on any thread.
std::uint16_t YModemCrc16(const std::uint8_t* data, std::int32_t length) {
  std::uint16_t crc = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(CRC_TABLE[((crc >> 8) ^ data[i]) & 0xFF] ^
                                     ((crc << 8) & 0xFFFF));
  }
  return crc;
}

// Runs on any thread.
std::string YModemSendName(const std::string& path) { return AfterLastSeparator(path, false); }

// Runs on any thread.
std::string YModemReduceName(const std::string& name) { return AfterLastSeparator(name, true); }

// Runs on the thread that creates the control.
CYModemTransfer::CYModemTransfer() = default;

// Runs on the thread that destroys the control; the file object closes itself.
CYModemTransfer::~CYModemTransfer() = default;

// Runs on the worker thread.
void CYModemTransfer::SetOwner(CTransferHost* newOwner) { owner = newOwner; }

// ---------------------------------------------------------------------------------------------
// File list

// Runs on the host's thread, or on the receive worker during a receive.
void CYModemTransfer::ClearFiles() { std::vector<std::string>().swap(files); }

// Runs on the host's thread.
int CYModemTransfer::AddFile(std::string path) {
  if (static_cast<std::int32_t>(files.size()) > YMODEM_LIST_LIMIT) return 1;
  files.push_back(std::move(path));
  return 0;
}

// Runs on the host's thread.
int CYModemTransfer::GetFileCount() const { return static_cast<int>(files.size()); }

// Runs on the host's thread.
std::string CYModemTransfer::GetFile(int index) const {
  if (index < 0 || index >= GetFileCount()) return std::string();
  return files[static_cast<std::size_t>(index)];
}

// Runs on the worker thread.
bool CYModemTransfer::IsKnownName() const {
  for (const std::string& entry : files) {
    if (YModemReduceName(entry) == currentName) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Blocks

// Runs on the worker thread.
void CYModemTransfer::BuildHeaderBlock() {
  txBuffer.Clear();
  txBuffer.Append(YMODEM_SOH);
  txBuffer.Append(0x00);
  txBuffer.Append(0xFF);
  for (char c : currentName) txBuffer.Append(static_cast<std::uint8_t>(c));
  txBuffer.Append(0x00);
  char size[16];
  std::snprintf(size, sizeof size, "%d", static_cast<int>(fileSize));
  for (const char* p = size; *p != '\0'; ++p) txBuffer.Append(static_cast<std::uint8_t>(*p));
  txBuffer.Append(0x00);
  txBuffer.PadTo(3 + YMODEM_SHORT_DATA, 0x00);
}

// Runs on the worker thread.
void CYModemTransfer::BuildEndOfBatchBlock() {
  txBuffer.Clear();
  txBuffer.Append(YMODEM_SOH);
  txBuffer.Append(0x00);
  txBuffer.Append(0xFF);
  txBuffer.PadTo(3 + YMODEM_SHORT_DATA, 0x00);
}

// Runs on the worker thread.
bool CYModemTransfer::BuildDataBlock() {
  blockNumber = static_cast<std::uint8_t>(blockNumber + 1);  // 255 wraps to 0
  txBuffer.Clear();
  txBuffer.Append(YMODEM_STX);
  txBuffer.Append(blockNumber);
  txBuffer.Append(0xFF - blockNumber);
  std::uint8_t work[YMODEM_LONG_DATA];
  int count = 0;
  try {
    count = file.Read(work, YMODEM_LONG_DATA);
  } catch (const platform::FileError&) {
    return false;
  }
  if (count < 0) return false;
  bytesRead += count;
  if (count < YMODEM_LONG_DATA && bytesRead < fileSize) return false;
  for (int i = 0; i < count; ++i) txBuffer.Append(work[i]);
  txBuffer.PadTo(3 + YMODEM_LONG_DATA, PADDING);
  return true;
}

// Runs on the worker thread.
void CYModemTransfer::AppendCrc(std::int32_t n) {
  std::uint16_t crc = YModemCrc16(txBuffer.Data() + 3, n);
  txBuffer.Append(crc >> 8);
  txBuffer.Append(crc & 0xFF);
}

// Runs on the worker thread.
bool CYModemTransfer::CheckBlock(std::int32_t n) {
  std::lock_guard<std::mutex> guard(rxLock);
  if (rxBuffer.GetLength() < n + YMODEM_BLOCK_OVERHEAD) return false;
  receivedBlock = static_cast<std::uint8_t>(0xFF - rxBuffer.GetAt(2));
  std::uint16_t crc = YModemCrc16(rxBuffer.Data() + 3, n);
  return rxBuffer.GetAt(3 + n) == (crc >> 8) && rxBuffer.GetAt(4 + n) == (crc & 0xFF);
}

// Runs on the worker thread.
bool CYModemTransfer::IsEndOfBatch() {
  std::lock_guard<std::mutex> guard(rxLock);
  return rxBuffer.GetAt(3) == 0x00;
}

// Runs on the worker thread.
void CYModemTransfer::ParseHeaderBlock() {
  constexpr std::int32_t FIRST = 3;
  constexpr std::int32_t LAST = 127;  // the name and the size are looked for no further
  std::lock_guard<std::mutex> guard(rxLock);
  const std::uint8_t* block = rxBuffer.Data();
  std::int32_t nameEnd = FIRST;
  while (nameEnd <= LAST && block[nameEnd] != 0x00) ++nameEnd;
  currentName =
      YModemReduceName(std::string(reinterpret_cast<const char*>(block + FIRST), nameEnd - FIRST));
  fileSize = 0;
  if (nameEnd > LAST) return;
  std::int32_t sizeStart = nameEnd + 1;
  std::int32_t sizeEnd = sizeStart;
  while (sizeEnd <= LAST && block[sizeEnd] != 0x00) ++sizeEnd;
  fileSize = ParseSizeText(block + sizeStart, sizeEnd - sizeStart);
}

// Runs on the worker thread.
bool CYModemTransfer::WriteBlockData(std::int32_t count) {
  if (count <= 0) return true;
  std::uint8_t work[YMODEM_LONG_DATA];
  {
    std::lock_guard<std::mutex> guard(rxLock);
    std::copy_n(rxBuffer.Data() + 3, count, work);
  }
  try {
    file.Write(work, count);
  } catch (const platform::FileError&) {
    return false;
  }
  bytesWritten += count;
  return true;
}

// Runs on the worker thread.
void CYModemTransfer::AdvanceExpected() {
  expectedBlock = static_cast<std::uint8_t>(receivedBlock + 1);
}

// ---------------------------------------------------------------------------------------------
// Link operations

// Runs on the host's thread.
void CYModemTransfer::OnBytesArrived() {
  if (owner == nullptr) return;
  std::uint8_t work[WORK_AREA];
  for (;;) {
    std::int32_t count = owner->ReceiveBytes(work, WORK_AREA);
    AppendReceived(work, count);
    if (count < WORK_AREA) break;
  }
}

// Runs on any thread.
void CYModemTransfer::AppendReceived(const std::uint8_t* data, std::int32_t count) {
  if (count <= 0) return;
  NoteActivity();
  std::lock_guard<std::mutex> guard(rxLock);
  for (std::int32_t i = 0; i < count; ++i) rxBuffer.Append(data[i]);
}

// Runs on any thread: the line was used just now (bytes arrived or were sent).
void CYModemTransfer::NoteActivity() {
  lastActivity = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Runs on the receive worker.
bool CYModemTransfer::SilentFor(std::chrono::milliseconds time) const {
  auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastActivity.load()));
  return std::chrono::steady_clock::now() - last >= time;
}

// Runs on the receive worker: drops what came so far and asks for the block again (NAK); with
// C also a sender that still waits for the answer to its block 0 sends it again.
void CYModemTransfer::Reprompt(bool withC) {
  RxClear();
  SendByte(YMODEM_NAK);
  if (withC) SendByte(YMODEM_C);
}

// Runs on the worker thread.
void CYModemTransfer::SendFrame() {
  NoteActivity();
  owner->SendBytes(txBuffer.Data(), txBuffer.GetLength());
}

// Runs on the worker thread.
void CYModemTransfer::SendByte(std::uint8_t byte) {
  NoteActivity();
  owner->SendBytes(&byte, 1);
}

// Runs on the worker thread: our side stops; two CANs tell the peer.
void CYModemTransfer::CancelOnAbort() {
  Pause(PAUSE_LONG);
  Pause(PAUSE_SHORT);
  Pause(PAUSE_SHORT);
  SendByte(YMODEM_CAN);
  Pause(PAUSE_SHORT);
  SendByte(YMODEM_CAN);
}

// Runs on the worker thread: the peer cancelled; four CANs confirm it.
void CYModemTransfer::CancelOnPeer() {
  Pause(PAUSE_SHORT);
  SendCanFour();
}

// Runs on the worker thread.
void CYModemTransfer::SendCanFour() {
  for (int i = 0; i < 4; ++i) SendByte(YMODEM_CAN);
}

// Runs on the worker thread.
void CYModemTransfer::Pump() { owner->PumpMessages(); }

// Runs on the worker thread.
void CYModemTransfer::Pause(unsigned milliseconds) { platform::Sleep(milliseconds); }

// Runs on the worker thread: one pass of a wait loop (pause, pump, test abort); the caller
// looks at rxBuffer only when this returns false.
bool CYModemTransfer::Pass(unsigned milliseconds) {
  Pause(milliseconds);
  Pump();
  return abortRequested.load();
}

// Runs on the worker thread: one pass of a wait loop; when the transfer was broken, also the
// cancel that tells the peer (true: return RESULT_ABORTED).
bool CYModemTransfer::PassOrCancel(unsigned milliseconds) {
  if (!Pass(milliseconds)) return false;
  CancelOnAbort();
  return true;
}

// Runs on the worker thread.
std::int32_t CYModemTransfer::RxLength() {
  std::lock_guard<std::mutex> guard(rxLock);
  return rxBuffer.GetLength();
}

// Runs on the worker thread.
std::uint8_t CYModemTransfer::RxAt(std::int32_t position) {
  std::lock_guard<std::mutex> guard(rxLock);
  return rxBuffer.GetAt(position);
}

// Runs on the worker thread.
void CYModemTransfer::RxRemoveFront(std::int32_t count) {
  std::lock_guard<std::mutex> guard(rxLock);
  rxBuffer.RemoveFront(count);
}

// Runs on the worker thread.
void CYModemTransfer::RxDropLeadingC() {
  std::lock_guard<std::mutex> guard(rxLock);
  rxBuffer.DropLeadingC();
}

// Runs on the worker thread.
void CYModemTransfer::RxClear() {
  std::lock_guard<std::mutex> guard(rxLock);
  rxBuffer.Clear();
}

// Runs on the worker thread.
void CYModemTransfer::StartRun() {
  abortRequested = false;
  owner->FlushInput();
  RxClear();
  txBuffer.Clear();
  NoteActivity();
}

// ---------------------------------------------------------------------------------------------
// Send

// Runs on the send worker.
int CYModemTransfer::SendBatch(std::string path) {
  if (owner == nullptr) return RESULT_NOT_HANDLED;
  abortRequested = false;
  singleFile = !path.empty();
  fileIndex = 0;
  StartRun();
  bool firstFile = true;
  for (;;) {
    blockNumber = 0;
    bytesRead = 0;
    if (singleFile) {
      currentPath = path;
    } else {
      if (fileIndex >= GetFileCount()) return RESULT_FILE_OPEN_FAILED;
      currentPath = files[static_cast<std::size_t>(fileIndex++)];
    }
    int result = SendOneFile(firstFile);
    file.Close();
    if (result != PHASE_DONE) return result;
    if (singleFile || fileIndex == GetFileCount()) break;
    owner->StepProgress();
    firstFile = false;
  }
  return SendEndOfBatch();
}

// Runs on the send worker: one file from choosing its name to the answer of its EOT.
int CYModemTransfer::SendOneFile(bool firstFile) {
  currentName = YModemSendName(currentPath);
  if (currentName.size() > YMODEM_MAX_NAME) return RESULT_NAME_REFUSED;
  int result = OpenForSending();
  if (result != PHASE_DONE) return result;
  owner->ResetProgress();
  if (firstFile) {
    result = WaitForFirstC();
    if (result != PHASE_DONE) return result;
  }
  owner->SetProgressTotal(fileSize / 1024.0);
  owner->Refresh();
  BuildHeaderBlock();
  AppendCrc(YMODEM_SHORT_DATA);
  result = SendHeader();
  if (result != PHASE_DONE) return result;
  // An empty file has no data block: a block of padding alone would be stored as content by
  // receivers that do not cut files to the announced size.
  if (fileSize > 0) {
    result = SendData();
    if (result != PHASE_DONE) return result;
  }
  return SendEndOfFile();
}

// Runs on the send worker. A file of 2 GiB or more cannot be announced in block 0: it is
// refused like a file that cannot be opened, before anything of it is sent.
int CYModemTransfer::OpenForSending() {
  if (!file.OpenForReading(currentPath)) return RESULT_FILE_OPEN_FAILED;
  try {
    std::int64_t length = file.GetLength();
    if (length < 0 || length > YMODEM_MAX_FILE_SIZE) return RESULT_FILE_OPEN_FAILED;
    fileSize = static_cast<std::int32_t>(length);
    file.SeekToBegin();
  } catch (const platform::FileError&) {
    return RESULT_FILE_OPEN_FAILED;
  }
  return PHASE_DONE;
}

// Runs on the send worker. The C stays in rxBuffer; the header wait drops it.
int CYModemTransfer::WaitForFirstC() {
  for (;;) {
    if (Pass(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;  // nothing sent yet: no CAN
    if (RxLength() == 0) continue;
    if (RxAt(0) == YMODEM_C) return PHASE_DONE;
    RxRemoveFront(1);
  }
}

// Runs on the send worker: block 0 until the receiver answers ACK followed by C.
int CYModemTransfer::SendHeader() {
  for (;;) {
    Pump();
    owner->FlushInput();
    SendFrame();
    bool resend = false;
    while (!resend) {
      if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
      RxDropLeadingC();
      if (RxLength() >= 2) {
        std::uint8_t a = RxAt(0);
        std::uint8_t b = RxAt(1);
        if (b == YMODEM_C && a == YMODEM_ACK) break;
        if (b == YMODEM_C && a == YMODEM_NAK) {
          RxRemoveFront(2);
          resend = true;
          continue;
        }
        if (a == YMODEM_CAN || b == YMODEM_CAN) {
          SendCanFour();
          return RESULT_PEER_ENDED;
        }
        RxRemoveFront(1);
      }
      if (RxLength() > 0 && RxAt(0) == YMODEM_CAN) {
        SendCanFour();
        return RESULT_PEER_ENDED;
      }
    }
    if (resend) continue;
    owner->StepProgress();
    RxRemoveFront(2);
    Pause(PAUSE_AFTER_HEADER);
    return PHASE_DONE;
  }
}

// Runs on the send worker: data blocks, each sent until acknowledged.
int CYModemTransfer::SendData() {
  bool resend = false;
  for (;;) {
    Pause(PAUSE_BEFORE_BLOCK);
    Pump();
    if (!resend) {
      if (!BuildDataBlock()) return RESULT_FILE_READ_FAILED;
      AppendCrc(YMODEM_LONG_DATA);
    }
    SendFrame();
    for (;;) {
      if (Pass(PAUSE_BLOCK_WAIT)) {
        owner->FlushInput();
        CancelOnAbort();
        return RESULT_ABORTED;
      }
      RxDropLeadingC();
      if (RxLength() == 0) continue;
      std::uint8_t answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_ACK) {
        owner->StepProgress();
        resend = false;
        if (bytesRead >= fileSize) return PHASE_DONE;
        break;
      }
      if (answer == YMODEM_NAK) {
        resend = true;
        break;
      }
      if (answer == YMODEM_CAN) {
        CancelOnPeer();
        return RESULT_PEER_ENDED;
      }
    }
  }
}

// Runs on the send worker: the EOT and its answer. ACK followed by C ends the file; NAK asks
// for the second EOT.
int CYModemTransfer::SendEndOfFile() {
  Pause(PAUSE_BEFORE_BLOCK);
  Pump();
  SendByte(YMODEM_EOT);
  for (;;) {
    if (PassOrCancel(PAUSE_EOT_WAIT)) return RESULT_ABORTED;
    RxDropLeadingC();
    if (RxLength() == 0) continue;
    std::uint8_t answer = RxAt(0);
    RxRemoveFront(1);
    if (answer == YMODEM_ACK) {
      Pause(PAUSE_EOT_WAIT);
      Pump();
      for (;;) {
        if (PassOrCancel(PAUSE_EOT_WAIT)) return RESULT_ABORTED;
        if (RxLength() > 0) break;
      }
      answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_C) return PHASE_DONE;
    }
    if (answer == YMODEM_NAK) return SendSecondEot();
    if (answer == YMODEM_CAN) {
      SendCanFour();
      return RESULT_PEER_ENDED;
    }
  }
}

// Runs on the send worker: any two bytes after the second EOT end the file.
int CYModemTransfer::SendSecondEot() {
  Pause(PAUSE_SHORT);
  Pump();
  SendByte(YMODEM_EOT);
  for (;;) {
    if (PassOrCancel(PAUSE_SHORT)) return RESULT_ABORTED;
    RxDropLeadingC();
    if (RxLength() < 2) continue;
    RxRemoveFront(RxAt(0) == YMODEM_ACK && RxAt(1) == YMODEM_C ? 2 : 1);
    return PHASE_DONE;
  }
}

// Runs on the send worker: the empty block 0 until acknowledged. Every file has been
// acknowledged by now; a receiver that has already left (some exit as they answer it, and the
// answer may not reach us) gets the block a few more times after a silence, then the batch
// counts as delivered.
int CYModemTransfer::SendEndOfBatch() {
  BuildEndOfBatchBlock();
  AppendCrc(YMODEM_SHORT_DATA);
  int unanswered = 0;
  for (;;) {
    Pause(PAUSE_SHORT);
    Pump();
    SendFrame();
    for (;;) {
      if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
      if (SilentFor(END_OF_BATCH_SILENCE)) {
        if (++unanswered > END_OF_BATCH_RESENDS) return RESULT_OK;
        break;
      }
      RxDropLeadingC();
      if (RxLength() == 0) continue;
      std::uint8_t answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_ACK) {
        owner->StepProgress();
        return RESULT_OK;
      }
      if (answer == YMODEM_NAK) break;
      if (answer == YMODEM_CAN) {
        SendCanFour();
        return RESULT_PEER_ENDED;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Receive

// Runs on the receive worker.
int CYModemTransfer::ReceiveBatch(std::string directory) {
  if (owner == nullptr) return RESULT_NOT_HANDLED;
  abortRequested = false;
  fileIndex = 0;
  ClearFiles();
  StartRun();
  if (directory.size() < 2) return RESULT_NOT_HANDLED;
  expectedBlock = 0;
  int result = ReceiveHandshake();
  if (result != PHASE_DONE) return result;
  txBuffer.Clear();
  Pause(PAUSE_LONG);
  for (;;) {
    bytesWritten = 0;
    result = ReceiveHeader();
    if (result == PHASE_DONE) result = OpenForReceiving(directory);
    if (result == PHASE_DONE) result = ReceiveData();
    if (result == PHASE_DONE) result = ReceiveEndOfFile();
    if (result != PHASE_DONE) {
      file.Close();
      return result;
    }
    files.push_back(currentPath);
    ++fileIndex;
    file.Close();
    owner->NoteFileReceived(currentPath);
    if (GetFileCount() >= YMODEM_RECEIVE_LIMIT) return RESULT_ABORTED;
  }
}

// Runs on the receive worker: C about every 200 ms until a block begins. The line is looked at
// before each C: a C sent while block 0 is already on its way asks the sender to send it again.
int CYModemTransfer::ReceiveHandshake() {
  for (;;) {
    Pump();
    owner->PumpMessages();
    if (abortRequested.load()) {
      CancelOnAbort();
      return RESULT_ABORTED;
    }
    std::uint8_t first = 0;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      while (rxBuffer.GetLength() > 0 && rxBuffer.GetAt(0) != YMODEM_SOH &&
             rxBuffer.GetAt(0) != YMODEM_CAN) {
        rxBuffer.RemoveFront(1);
      }
      first = rxBuffer.GetLength() > 0 ? rxBuffer.GetAt(0) : 0;
    }
    if (first == YMODEM_SOH) return PHASE_DONE;
    if (first == YMODEM_CAN) {
      CancelOnPeer();
      return RESULT_PEER_ENDED;
    }
    SendByte(YMODEM_C);
    Pause(PAUSE_HANDSHAKE);
  }
}

// Runs on the receive worker: waits for a good block 0 and answers it. Ends the batch for the
// end-of-batch block and for a name already received in this run.
int CYModemTransfer::ReceiveHeader() {
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    if (SilentFor(RESYNC_SILENCE)) {
      Reprompt(true);
      continue;
    }
    RxDropLeadingC();
    std::int32_t length = RxLength();
    if (length == 0) continue;
    std::uint8_t first = RxAt(0);
    if (first == YMODEM_CAN) {
      CancelOnPeer();
      return RESULT_PEER_ENDED;
    }
    if (length < YMODEM_HEADER_BLOCK_SIZE) continue;
    if (first != YMODEM_SOH) {
      RxRemoveFront(1);
      continue;
    }
    if (CheckBlock(YMODEM_SHORT_DATA)) break;
    RxRemoveFront(YMODEM_HEADER_BLOCK_SIZE);
    txBuffer.Clear();
    Pause(PAUSE_LONG);
    SendByte(YMODEM_NAK);
    Pause(PAUSE_SHORT);
    SendByte(YMODEM_C);
  }
  if (IsEndOfBatch()) {
    Pause(PAUSE_LONG);
    SendByte(YMODEM_ACK);
    Pause(PAUSE_LONG);
    return RESULT_OK;
  }
  ParseHeaderBlock();
  RxRemoveFront(YMODEM_HEADER_BLOCK_SIZE);
  if (IsKnownName()) {
    Pause(PAUSE_LONG);
    SendByte(YMODEM_ACK);
    SendByte(YMODEM_C);
    Pause(PAUSE_LONG);
    return RESULT_OK;
  }
  AdvanceExpected();
  SendByte(YMODEM_ACK);
  SendByte(YMODEM_C);
  return PHASE_DONE;
}

// Runs on the receive worker. A name that reduces to nothing, "." or ".." would not name a
// file inside the directory: nothing is created.
int CYModemTransfer::OpenForReceiving(const std::string& directory) {
  currentPath = platform::JoinPath(directory, currentName);
  if (IsUnusableName(currentName)) return RESULT_FILE_OPEN_FAILED;
  if (!file.CreateForWriting(currentPath)) return RESULT_FILE_OPEN_FAILED;
  owner->SetProgressTotal(fileSize == YMODEM_SIZE_UNKNOWN ? 0.0 : fileSize / 1024.0);
  owner->ResetProgress();
  return PHASE_DONE;
}

// Runs on the receive worker: data blocks until the announced size is written (or, for a file
// of unknown size, until the sender's EOT). A bad block gets NAK; a good block with another
// number than expected (a repeat) gets ACK and is not written. An empty file may end with an
// EOT at once (no data block) or after one block of padding.
int CYModemTransfer::ReceiveData() {
  const bool sizeKnown = fileSize != YMODEM_SIZE_UNKNOWN;
  const bool eotEnds = !sizeKnown || fileSize == 0;
  bool blockAccepted = false;
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    if (SilentFor(RESYNC_SILENCE)) {
      Reprompt(!blockAccepted);
      continue;
    }
    std::uint8_t first = 0;
    std::int32_t length = 0;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      rxBuffer.DropLeadingC();
      while (rxBuffer.GetLength() > 0) {
        first = rxBuffer.GetAt(0);
        if (first == YMODEM_SOH || first == YMODEM_STX || first == YMODEM_CAN) break;
        if (first == YMODEM_EOT && eotEnds) break;
        rxBuffer.RemoveFront(1);
      }
      length = rxBuffer.GetLength();
    }
    if (length == 0) continue;
    if (first == YMODEM_CAN) {
      CancelOnPeer();
      return RESULT_PEER_ENDED;
    }
    if (first == YMODEM_EOT) return PHASE_DONE;  // an empty file, or one of unknown size
    std::int32_t n = first == YMODEM_SOH ? YMODEM_SHORT_DATA : YMODEM_LONG_DATA;
    if (length < n + YMODEM_BLOCK_OVERHEAD) continue;
    if (!CheckBlock(n)) {
      RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
      Pause(PAUSE_LONG);
      SendByte(YMODEM_NAK);
      continue;
    }
    if (receivedBlock != expectedBlock) {
      RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
      Pause(PAUSE_SHORT);
      SendByte(YMODEM_ACK);
      // Block 0 again: the sender missed our answer to it and needs the C as well.
      if (!blockAccepted && receivedBlock == 0 && n == YMODEM_SHORT_DATA) SendByte(YMODEM_C);
      continue;
    }
    blockAccepted = true;
    AdvanceExpected();
    std::int32_t count = n;
    if (sizeKnown) {
      count = std::min(fileSize - bytesWritten, n);
    } else if (bytesWritten > YMODEM_MAX_FILE_SIZE - n) {
      return RESULT_FILE_WRITE_FAILED;  // the counts are 32-bit: no file beyond 2 GiB
    }
    if (!WriteBlockData(count)) return RESULT_FILE_WRITE_FAILED;
    RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
    Pause(PAUSE_SHORT);
    SendByte(YMODEM_ACK);
    owner->StepProgress();
    if (sizeKnown && bytesWritten == fileSize) return PHASE_DONE;
  }
}

// Runs on the receive worker: waits for the EOT and answers it at once with ACK, then asks for
// the next block 0 with C. A good block meanwhile (a repeat whose answer the sender missed, or
// data beyond the announced size) is acknowledged and dropped; other bytes are dropped.
int CYModemTransfer::ReceiveEndOfFile() {
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    if (SilentFor(RESYNC_SILENCE)) {
      Reprompt(false);
      continue;
    }
    std::uint8_t first = 0;
    std::int32_t length = 0;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      rxBuffer.DropLeadingC();
      while (rxBuffer.GetLength() > 0) {
        first = rxBuffer.GetAt(0);
        if (first == YMODEM_EOT || first == YMODEM_CAN || first == YMODEM_SOH ||
            first == YMODEM_STX) {
          break;
        }
        rxBuffer.RemoveFront(1);
      }
      length = rxBuffer.GetLength();
    }
    if (length == 0) continue;
    if (first == YMODEM_CAN) {
      CancelOnPeer();
      return RESULT_PEER_ENDED;
    }
    if (first == YMODEM_EOT) break;
    std::int32_t n = first == YMODEM_SOH ? YMODEM_SHORT_DATA : YMODEM_LONG_DATA;
    if (length < n + YMODEM_BLOCK_OVERHEAD) continue;
    if (CheckBlock(n)) {
      RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
      Pause(PAUSE_SHORT);
      SendByte(YMODEM_ACK);
    } else {
      RxRemoveFront(1);
    }
  }
  RxRemoveFront(1);
  Pause(PAUSE_LONG);
  SendByte(YMODEM_ACK);
  Pause(PAUSE_LONG);
  SendByte(YMODEM_C);
  return PHASE_DONE;
}

}  // namespace pelmora
