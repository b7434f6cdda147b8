#include "ymodem/ymodem_transfer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/message_loop.h"
#include "transfer/transfer_codes.h"

namespace pelmora {

namespace {

// A phase function's "go on with the next phase"; every other value is a result code.
constexpr int PHASE_DONE = -1;
// PurgeUntilQuiet: a block start came after a quiet gap and was kept.
constexpr int PURGE_KEPT_BLOCK = -2;

constexpr std::uint16_t CRC_POLYNOMIAL = 0x1021;
constexpr std::int32_t WORK_AREA = 2000;  // bytes taken from the host per ReceiveBytes call
constexpr std::uint8_t PADDING = 0xFF;    // fills the last data block of a file

// Pauses, in milliseconds.
constexpr unsigned PAUSE_BLOCK_WAIT = 10;
constexpr unsigned PAUSE_EOT_WAIT = 1;
constexpr unsigned PAUSE_BEFORE_BLOCK = 1;
constexpr unsigned PAUSE_AFTER_HEADER = 100;
constexpr unsigned PAUSE_LONG = 100;
constexpr unsigned PAUSE_SHORT = 10;

// The receive's handshake sends C this often while nothing arrives.
constexpr std::chrono::milliseconds HANDSHAKE_PROMPT{200};
// A receive that has heard nothing for this long asks again (a block or an answer was lost).
constexpr std::chrono::milliseconds QUIET{1000};
// After a bad block the receive drops what arrives until no byte has come for this long: a
// sender waits for the answer once its block is out, so the rest of a misaligned block or of
// noise has passed by then. Much longer would cost every damaged block on a noisy line as much.
constexpr std::chrono::milliseconds PURGE_QUIET{250};
// A block start that comes after a gap this long, while the receive lets the line go quiet,
// is taken as the beginning of a resent block.
constexpr std::chrono::milliseconds RESYNC_GAP{100};
// Dropping bytes until the line is quiet ends after this long even on a line that never is.
constexpr std::chrono::milliseconds PURGE_LIMIT{10000};
// The send's end-of-batch block: a receiver that took it may leave without answering (rb
// does); one that did not asks for it again with C or NAK, within about a second of quiet.
// After this much silence the batch counts as delivered.
constexpr std::chrono::milliseconds END_OF_BATCH_SILENCE{1500};
// The send waits this long for an answer before it sends the block (or the EOT) again; the
// resend counts against the retry limit, so a receiver that has gone ends the send.
constexpr std::chrono::milliseconds ANSWER_TIMEOUT{10000};
// The regular-file type bits that mode fields carry with the permission bits.
constexpr std::int32_t REGULAR_FILE_MODE = 0100000;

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

// Reads one number of the size field of block 0 at position i: white space, then (for the size)
// an optional sign, then at least one digit of the base, ending at white space or at the end of
// the field; at the end only when the field was closed by its 0x00 (closed), since a field that
// runs to the end of the block may have been cut by the sender. False, with i unchanged, when
// the text there is no such number.
bool ReadNumber(const std::uint8_t* text, std::int32_t length, bool closed, std::int32_t& i,
                int base, bool withSign, std::int64_t limit, std::int64_t& value) {
  std::int32_t at = i;
  while (at < length && IsWhiteSpace(text[at])) ++at;
  bool negative = false;
  if (withSign && at < length && (text[at] == '+' || text[at] == '-')) {
    negative = text[at++] == '-';
  }
  const std::int32_t digitsStart = at;
  std::int64_t result = 0;
  bool tooLarge = false;
  for (; at < length && text[at] >= '0' && text[at] < '0' + base; ++at) {
    if (!tooLarge) result = result * base + (text[at] - '0');
    if (result > limit) tooLarge = true;
  }
  if (at == digitsStart || (at < length && !IsWhiteSpace(text[at]))) return false;
  if (at == length && !closed) return false;
  if (tooLarge || (negative && result != 0)) return false;
  value = result;
  i = at;
  return true;
}

// The size field of block 0: a decimal size, then optionally the modification time and the mode
// in octal (further fields are ignored). A size that is missing, not a decimal number, negative,
// too large for 32 bits or possibly cut by the end of the block is unknown.
void ParseSizeField(const std::uint8_t* text, std::int32_t length, bool closed, std::int32_t& size,
                    std::int64_t& time, std::int32_t& mode) {
  size = YMODEM_SIZE_UNKNOWN;
  time = YMODEM_TIME_UNKNOWN;
  mode = YMODEM_MODE_UNKNOWN;
  std::int32_t i = 0;
  std::int64_t value = 0;
  if (!ReadNumber(text, length, closed, i, 10, true, YMODEM_MAX_FILE_SIZE, value)) return;
  size = static_cast<std::int32_t>(value);
  if (!ReadNumber(text, length, closed, i, 8, false, INT64_MAX / 8, value)) return;
  time = value;
  if (!ReadNumber(text, length, closed, i, 8, false, 07777777, value)) return;
  mode = static_cast<std::int32_t>(value);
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

// Runs on the worker thread.
void CYModemTransfer::SetCancelToken(std::shared_ptr<const CCancelToken> token) {
  cancel = std::move(token);
}

// Any thread.
bool CYModemTransfer::Cancelled() const {
  return abortRequested.load() || (cancel && cancel->IsCancelled());
}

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
  char size[64];
  if (fileTime == YMODEM_TIME_UNKNOWN && fileMode == YMODEM_MODE_UNKNOWN) {
    std::snprintf(size, sizeof size, "%d", static_cast<int>(fileSize));
  } else {
    const long long time = fileTime == YMODEM_TIME_UNKNOWN ? 0 : fileTime;
    const unsigned mode = fileMode == YMODEM_MODE_UNKNOWN ? 0u : static_cast<unsigned>(fileMode);
    std::snprintf(size, sizeof size, "%d %llo %o", static_cast<int>(fileSize), time, mode);
  }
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
  receivedBlock = rxBuffer.GetAt(1);
  if (rxBuffer.GetAt(1) + rxBuffer.GetAt(2) != 0xFF) return false;
  std::uint16_t crc = YModemCrc16(rxBuffer.Data() + 3, n);
  return rxBuffer.GetAt(3 + n) == (crc >> 8) && rxBuffer.GetAt(4 + n) == (crc & 0xFF);
}

// Runs on the worker thread.
bool CYModemTransfer::IsEndOfBatch() {
  std::lock_guard<std::mutex> guard(rxLock);
  return rxBuffer.GetAt(3) == 0x00;
}

// Runs on the worker thread. The name runs to the first 0x00 of the data field, the size field
// from there to the next 0x00 or the end of the data field. A name without its 0x00 fills the
// whole field and leaves the size unknown; so does a size that runs to the end of the field
// without its 0x00 (senders cut long fields to fit a 128-byte block 0).
void CYModemTransfer::ParseHeaderBlock(std::int32_t n) {
  constexpr std::int32_t FIRST = 3;
  const std::int32_t end = FIRST + n;  // one past the data field
  std::lock_guard<std::mutex> guard(rxLock);
  if (rxBuffer.GetLength() < end) return;
  const std::uint8_t* block = rxBuffer.Data();
  std::int32_t nameEnd = FIRST;
  while (nameEnd < end && block[nameEnd] != 0x00) ++nameEnd;
  currentName =
      YModemReduceName(std::string(reinterpret_cast<const char*>(block + FIRST), nameEnd - FIRST));
  fileSize = YMODEM_SIZE_UNKNOWN;
  fileTime = YMODEM_TIME_UNKNOWN;
  fileMode = YMODEM_MODE_UNKNOWN;
  if (nameEnd >= end) return;
  const std::int32_t sizeStart = nameEnd + 1;
  std::int32_t sizeEnd = sizeStart;
  while (sizeEnd < end && block[sizeEnd] != 0x00) ++sizeEnd;
  ParseSizeField(block + sizeStart, sizeEnd - sizeStart, sizeEnd < end, fileSize, fileTime,
                 fileMode);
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
bool CYModemTransfer::OnBytesArrived() {
  if (owner == nullptr) return false;
  std::uint8_t work[WORK_AREA];
  for (;;) {
    std::int32_t count = owner->ReceiveBytes(work, WORK_AREA);
    AppendReceived(work, count);
    if (count < WORK_AREA) break;
  }
  return true;
}

// Runs on any thread. Notes whether the bytes begin the buffer after a quiet gap on the line.
void CYModemTransfer::AppendReceived(const std::uint8_t* data, std::int32_t count) {
  if (count <= 0) return;
  const std::int64_t now = Now();
  const std::int64_t gap =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(RESYNC_GAP).count();
  std::lock_guard<std::mutex> guard(rxLock);
  if (rxBuffer.GetLength() == 0) frontAfterGap = now - lastArrival.load() >= gap;
  lastArrival = now;
  for (std::int32_t i = 0; i < count; ++i) rxBuffer.Append(data[i]);
}

// Runs on any thread.
std::int64_t CYModemTransfer::Now() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Runs on the worker thread: a byte went out just now.
void CYModemTransfer::NoteSent() { lastSent = Now(); }

// Runs on the worker thread: nothing sent and nothing received for the time.
bool CYModemTransfer::LineSilentFor(std::chrono::milliseconds time) const {
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(time).count();
  return Now() - std::max(lastSent.load(), lastArrival.load()) >= ticks;
}

// Runs on the worker thread: nothing received for the time.
bool CYModemTransfer::NothingArrivedFor(std::chrono::milliseconds time) const {
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(time).count();
  return Now() - lastArrival.load() >= ticks;
}

// Runs on the worker thread.
void CYModemTransfer::SendFrame() {
  NoteSent();
  owner->SendBytes(txBuffer.Data(), txBuffer.GetLength());
}

// Runs on the worker thread.
void CYModemTransfer::SendByte(std::uint8_t byte) {
  NoteSent();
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

// Runs on the worker thread: a file could not be opened, read or written, or the peer would
// not keep in step: the same two CANs as an abort, so that the peer does not wait for ever.
void CYModemTransfer::CancelOnLocalFailure() { CancelOnAbort(); }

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
  return Cancelled();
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
void CYModemTransfer::RxClear() {
  std::lock_guard<std::mutex> guard(rxLock);
  rxBuffer.Clear();
}

// Runs on the worker thread: one scan for the first wanted byte, then one removal.
void CYModemTransfer::RxDropUntil(std::initializer_list<std::uint8_t> wanted) {
  std::lock_guard<std::mutex> guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  const std::uint8_t* bytes = rxBuffer.Data();
  std::int32_t i = 0;
  while (i < length && std::find(wanted.begin(), wanted.end(), bytes[i]) == wanted.end()) ++i;
  rxBuffer.RemoveFront(i);
}

// Runs on the worker thread.
void CYModemTransfer::StartRun() {
  abortRequested = false;
  owner->FlushInput();
  RxClear();
  txBuffer.Clear();
  lastArrival = Now();
  NoteSent();
}

// Runs on the worker thread: the two CANs in a row with which a peer cancels. A lone CAN at the
// end of what has arrived waits for the next byte (or, on a quiet line, is dropped); a CAN
// followed by anything else is a damaged byte and is dropped.
int CYModemTransfer::PeerCancelled() {
  if (RxLength() == 0 || RxAt(0) != YMODEM_CAN) return PHASE_DONE;
  if (RxLength() >= 2 && RxAt(1) == YMODEM_CAN) {
    CancelOnPeer();
    return RESULT_PEER_ENDED;
  }
  if (RxLength() >= 2 || NothingArrivedFor(QUIET)) RxRemoveFront(1);
  return PHASE_DONE;
}

// ---------------------------------------------------------------------------------------------
// Send

// Runs on the send worker. The whole batch is checked before anything goes out, so that a batch
// with a name too long or a file that cannot be read is refused whole; any failure later (a
// file that can no longer be opened or read) cancels the transfer, so the receiver does not
// wait for ever.
int CYModemTransfer::SendBatch(std::string path) {
  if (owner == nullptr) return RESULT_NOT_HANDLED;
  abortRequested = false;
  singleFile = !path.empty();
  fileIndex = 0;
  StartRun();
  int result = CheckBatch(path);
  if (result != PHASE_DONE) {
    CancelOnLocalFailure();
    return result;
  }
  bool firstFile = true;
  for (;;) {
    blockNumber = 0;
    bytesRead = 0;
    currentPath = singleFile ? path : files[static_cast<std::size_t>(fileIndex++)];
    result = SendOneFile(firstFile);
    file.Close();
    if (result == RESULT_FILE_OPEN_FAILED || result == RESULT_FILE_READ_FAILED) {
      CancelOnLocalFailure();
    }
    if (result != PHASE_DONE) return result;
    if (singleFile || fileIndex == GetFileCount()) break;
    owner->StepProgress();
    firstFile = false;
  }
  return SendEndOfBatch();
}

// Runs on the send worker: every name fits (in bytes) and every file can be opened for reading
// and announced; nothing is sent. An empty list is refused as well.
int CYModemTransfer::CheckBatch(const std::string& path) {
  std::vector<std::string> batch;
  if (singleFile) {
    batch.push_back(path);
  } else {
    batch = files;
  }
  if (batch.empty()) return RESULT_FILE_OPEN_FAILED;
  for (const std::string& entry : batch) {
    if (YModemSendName(entry).size() > YMODEM_MAX_NAME) return RESULT_NAME_REFUSED;
  }
  for (const std::string& entry : batch) {
    currentPath = entry;
    int result = OpenForSending();
    file.Close();
    if (result != PHASE_DONE) return result;
  }
  return PHASE_DONE;
}

// Runs on the send worker: one file from choosing its name to the answer of its EOT.
int CYModemTransfer::SendOneFile(bool firstFile) {
  currentName = YModemSendName(currentPath);
  if (currentName.size() > YMODEM_MAX_NAME) return RESULT_NAME_REFUSED;
  int result = OpenForSending();
  if (result != PHASE_DONE) return result;
  ReadFileAttributes();
  const std::int32_t count = singleFile ? 1 : GetFileCount();
  owner->NoteFileStarted({currentName, fileSize, singleFile ? 1 : fileIndex, count});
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

// Runs on the send worker: the modification time and the mode that block 0 carries; unknown
// when the file system does not tell them.
void CYModemTransfer::ReadFileAttributes() {
  fileTime = YMODEM_TIME_UNKNOWN;
  fileMode = YMODEM_MODE_UNKNOWN;
  const std::filesystem::path where(currentPath);
  std::error_code error;
  const auto written = std::filesystem::last_write_time(where, error);
  if (!error) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    if (seconds.count() >= 0) fileTime = seconds.count();
  }
  const auto status = std::filesystem::status(where, error);
  if (!error) {
    fileMode = REGULAR_FILE_MODE | (static_cast<std::int32_t>(status.permissions()) & 0777);
  }
}

// Runs on the send worker. The C stays in rxBuffer; the header wait drops it.
int CYModemTransfer::WaitForFirstC() {
  for (;;) {
    if (Pass(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;  // nothing sent yet: no CAN
    if (PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
    RxDropUntil({YMODEM_C, YMODEM_CAN});
    if (RxLength() > 0 && RxAt(0) == YMODEM_C) return PHASE_DONE;
  }
}

// Runs on the send worker: block 0 until the receiver answers ACK and asks for the data with C
// (or NAK). A C or NAK without the ACK asks for block 0 again; so do receivers that missed it.
// Requests that arrive together count once.
int CYModemTransfer::SendHeader() {
  Pump();
  owner->FlushInput();
  RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_CAN});  // the C that asked for it, and older ones
  bool acknowledged = false;
  for (int sent = 0;;) {
    if (++sent > YMODEM_MAX_RETRIES) {
      CancelOnLocalFailure();
      return RESULT_PEER_ENDED;
    }
    SendFrame();
    bool resend = false;
    while (!resend) {
      if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
      if (PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
      RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_C, YMODEM_CAN});
      if (RxLength() == 0 && LineSilentFor(ANSWER_TIMEOUT)) resend = true;
      if (RxLength() == 0 || RxAt(0) == YMODEM_CAN) continue;
      const std::uint8_t answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_ACK) {
        acknowledged = true;
        continue;
      }
      if (acknowledged) {
        owner->StepProgress();
        Pause(PAUSE_AFTER_HEADER);
        RxDropUntil({YMODEM_NAK, YMODEM_CAN});  // further requests for the first block
        return PHASE_DONE;
      }
      RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // C and NAK that came with this one
      resend = true;
    }
  }
}

// Runs on the send worker: data blocks, each sent until acknowledged. NAK asks for the block
// again; so does C for the first block (a receiver's retry before it has seen any data), and so
// does a silence of ANSWER_TIMEOUT.
int CYModemTransfer::SendData() {
  bool resend = false;
  int sent = 0;
  for (;;) {
    if (owner->TurnaroundPauses()) Pause(PAUSE_BEFORE_BLOCK);
    Pump();
    if (!resend) {
      if (!BuildDataBlock()) return RESULT_FILE_READ_FAILED;
      AppendCrc(YMODEM_LONG_DATA);
      sent = 0;
    }
    if (++sent > YMODEM_MAX_RETRIES) {
      CancelOnLocalFailure();
      return RESULT_PEER_ENDED;
    }
    SendFrame();
    const bool first = blockNumber == 1 && bytesRead <= YMODEM_LONG_DATA;
    for (;;) {
      if (Pass(PAUSE_BLOCK_WAIT)) {
        owner->FlushInput();
        CancelOnAbort();
        return RESULT_ABORTED;
      }
      if (PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
      RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_C, YMODEM_CAN});
      if (RxLength() == 0 && LineSilentFor(ANSWER_TIMEOUT)) {
        resend = true;
        break;
      }
      if (RxLength() == 0 || RxAt(0) == YMODEM_CAN) continue;
      const std::uint8_t answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_ACK) {
        owner->StepProgress();
        resend = false;
        if (bytesRead >= fileSize) return PHASE_DONE;
        break;
      }
      if (answer == YMODEM_NAK || first) {
        RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // requests that came together count once
        resend = true;
        break;
      }
    }
  }
}

// Runs on the send worker: the EOT until the receiver takes it. ACK takes it; NAK asks for it
// again (receivers that make sure of the end); the C that follows the ACK, or comes alone when
// the ACK was lost, asks for the next block 0 and is consumed here.
int CYModemTransfer::SendEndOfFile() {
  bool acknowledged = false;
  for (int sent = 0;;) {
    if (++sent > YMODEM_MAX_RETRIES) {
      CancelOnLocalFailure();
      return RESULT_PEER_ENDED;
    }
    Pause(PAUSE_BEFORE_BLOCK);
    Pump();
    SendByte(YMODEM_EOT);
    bool resend = false;
    while (!resend) {
      if (PassOrCancel(PAUSE_EOT_WAIT)) return RESULT_ABORTED;
      if (PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
      RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_C, YMODEM_CAN});
      if (RxLength() == 0 && LineSilentFor(ANSWER_TIMEOUT)) resend = true;
      if (RxLength() == 0 || RxAt(0) == YMODEM_CAN) continue;
      const std::uint8_t answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_C) return PHASE_DONE;
      if (answer == YMODEM_ACK) {
        acknowledged = true;
      } else if (!acknowledged) {
        resend = true;  // NAK
      }
    }
  }
}

// Runs on the send worker: the empty block 0 until acknowledged; C or NAK asks for it again.
// Every file has been acknowledged by now; a receiver that has already left (some exit as they
// take it) stays silent, and after END_OF_BATCH_SILENCE the batch counts as delivered.
int CYModemTransfer::SendEndOfBatch() {
  BuildEndOfBatchBlock();
  AppendCrc(YMODEM_SHORT_DATA);
  for (int sent = 1;; ++sent) {
    if (sent > YMODEM_MAX_RETRIES) {
      CancelOnLocalFailure();
      return RESULT_PEER_ENDED;
    }
    Pause(PAUSE_SHORT);
    Pump();
    SendFrame();
    bool resend = false;
    while (!resend) {
      if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
      if (LineSilentFor(END_OF_BATCH_SILENCE)) return RESULT_OK;
      if (PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
      RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_C, YMODEM_CAN});
      if (RxLength() == 0 || RxAt(0) == YMODEM_CAN) continue;
      const std::uint8_t answer = RxAt(0);
      RxRemoveFront(1);
      if (answer == YMODEM_ACK) {
        owner->StepProgress();
        return RESULT_OK;
      }
      RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // requests that came together count once
      resend = true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Receive

// Runs on the receive worker. A local failure (a file that cannot be created or written, the
// file limit) cancels the transfer, so the sender does not wait for ever.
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
  Pause(PAUSE_LONG);  // the sender's block 0 is on its way
  for (;;) {
    bytesWritten = 0;
    result = ReceiveHeader();
    if (result == PHASE_DONE) result = AnswerHeader(directory);
    if (result == PHASE_DONE) result = ReceiveData();
    if (result == PHASE_DONE) result = ReceiveEndOfFile();
    if (result != PHASE_DONE) {
      file.Close();
      if (result == RESULT_FILE_OPEN_FAILED || result == RESULT_FILE_WRITE_FAILED) {
        CancelOnLocalFailure();
      }
      return result;
    }
    // Durable and under its final name (which the host may have chosen) before it counts.
    result = owner->CommitReceiveFile(file, currentPath, fileTime);
    if (result != RESULT_OK) {
      CancelOnLocalFailure();
      return result;
    }
    files.push_back(currentPath);
    ++fileIndex;
    if (GetFileCount() >= YMODEM_RECEIVE_LIMIT) {
      CancelOnLocalFailure();
      return RESULT_ABORTED;
    }
  }
}

// Runs on the receive worker: C about every 200 ms while the line is quiet, until a block
// begins. Bytes that begin no block are dropped; while they keep coming no C goes out, so that
// a block 0 damaged in its first byte is asked for again only once it has passed.
int CYModemTransfer::ReceiveHandshake() {
  bool first = true;
  for (;;) {
    Pump();
    if (Cancelled()) {
      CancelOnAbort();
      return RESULT_ABORTED;
    }
    if (PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
    RxDropUntil({YMODEM_SOH, YMODEM_STX, YMODEM_CAN});
    const std::uint8_t lead = RxAt(0);
    if (RxLength() > 0 && (lead == YMODEM_SOH || lead == YMODEM_STX)) return PHASE_DONE;
    if (first || LineSilentFor(HANDSHAKE_PROMPT)) SendByte(YMODEM_C);
    first = false;
    Pause(PAUSE_SHORT);
  }
}

// Runs on the receive worker: what the front of rxBuffer holds. A CAN counts as a cancel only
// with a second CAN behind it; a lone last CAN waits for its partner until the line is quiet.
CYModemTransfer::CFront CYModemTransfer::ExamineFront(std::int32_t& n) {
  const bool quiet = NothingArrivedFor(PURGE_QUIET);
  std::lock_guard<std::mutex> guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  if (length == 0) return CFront::EMPTY;
  switch (rxBuffer.GetAt(0)) {
    case YMODEM_SOH:
    case YMODEM_STX:
      n = rxBuffer.GetAt(0) == YMODEM_SOH ? YMODEM_SHORT_DATA : YMODEM_LONG_DATA;
      return length >= n + YMODEM_BLOCK_OVERHEAD ? CFront::BLOCK : CFront::PARTIAL_BLOCK;
    case YMODEM_EOT:
      return CFront::EOT;
    case YMODEM_CAN:
      if (length >= 2) return rxBuffer.GetAt(1) == YMODEM_CAN ? CFront::CANCEL : CFront::OTHER;
      return quiet ? CFront::OTHER : CFront::LONE_CAN;
    default:
      return CFront::OTHER;
  }
}

// Runs on the receive worker: drops everything that arrives until no byte has come for
// PURGE_QUIET,
// or until a block start arrives after a gap of RESYNC_GAP (a sender that resent by itself);
// that block is kept. PHASE_DONE when quiet, PURGE_KEPT_BLOCK, or RESULT_ABORTED.
int CYModemTransfer::PurgeUntilQuiet() {
  const std::int64_t start = Now();
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(PURGE_LIMIT).count();
  RxClear();
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      if (rxBuffer.GetLength() > 0) {
        const std::uint8_t lead = rxBuffer.GetAt(0);
        if (frontAfterGap && (lead == YMODEM_SOH || lead == YMODEM_STX)) return PURGE_KEPT_BLOCK;
        rxBuffer.Clear();
      }
    }
    if (NothingArrivedFor(PURGE_QUIET) || Now() - start >= limit) return PHASE_DONE;
  }
}

// Runs on the receive worker: one more retry of the awaited block; after YMODEM_MAX_RETRIES the
// transfer is cancelled. With purge the line is first let go quiet (what arrives meanwhile is
// dropped); then prompt asks again, unless a resent block came by itself.
int CYModemTransfer::Retry(int& retries, std::uint8_t prompt, bool purge) {
  if (++retries > YMODEM_MAX_RETRIES) {
    CancelOnLocalFailure();
    return RESULT_PEER_ENDED;
  }
  if (purge) {
    const int result = PurgeUntilQuiet();
    if (result == RESULT_ABORTED) return result;
    if (result == PURGE_KEPT_BLOCK) return PHASE_DONE;
  }
  SendByte(prompt);
  return PHASE_DONE;
}

// Runs on the receive worker: waits for a good block 0 (number 0, 128 or 1024 data bytes) and
// takes its fields; returns RESULT_OK for the end-of-batch block. Anything else that looks like
// a block (a bad CRC, another number) is let pass and block 0 asked for again with C; a repeated
// EOT of the previous file (our answer was lost) is answered again.
int CYModemTransfer::ReceiveHeader() {
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    int result = PHASE_DONE;
    const CFront front = ExamineFront(n);
    if (front == CFront::BLOCK) {
      if (CheckBlock(n) && receivedBlock == 0) break;
      result = Retry(retries, YMODEM_C, true);
    } else if (front == CFront::CANCEL) {
      CancelOnPeer();
      return RESULT_PEER_ENDED;
    } else if (front == CFront::EOT) {
      RxRemoveFront(1);
      if (fileIndex > 0) {
        SendByte(YMODEM_ACK);
        SendByte(YMODEM_C);
      }
    } else if (front == CFront::OTHER) {
      RxRemoveFront(1);
      RxDropUntil({YMODEM_SOH, YMODEM_STX, YMODEM_EOT, YMODEM_CAN});
    } else if (front == CFront::PARTIAL_BLOCK && NothingArrivedFor(PURGE_QUIET)) {
      result = Retry(retries, YMODEM_C, true);
    } else if (front == CFront::EMPTY && LineSilentFor(QUIET)) {
      result = Retry(retries, YMODEM_C, false);
    }
    if (result != PHASE_DONE) return result;
  }
  if (IsEndOfBatch()) {
    Pause(PAUSE_LONG);
    SendByte(YMODEM_ACK);
    Pause(PAUSE_LONG);
    return RESULT_OK;
  }
  ParseHeaderBlock(n);
  RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  return PHASE_DONE;
}

// Runs on the receive worker: creates the announced file, then accepts block 0 and asks for the
// data. A file that cannot be created is refused before the sender sends any of it.
int CYModemTransfer::AnswerHeader(const std::string& directory) {
  owner->NoteFileStarted({currentName, fileSize, fileIndex + 1, 0});
  const int result = OpenForReceiving(directory);
  if (result != PHASE_DONE) return result;
  AdvanceExpected();
  SendByte(YMODEM_ACK);
  SendByte(YMODEM_C);
  return PHASE_DONE;
}

// Runs on the receive worker: the one place where a received file is opened. A name that
// reduces to nothing, "." or ".." would not name a file inside the directory: nothing is
// created. A name received before in this batch is received again and replaces the file.
int CYModemTransfer::OpenForReceiving(const std::string& directory) {
  currentPath = platform::JoinPath(directory, currentName);
  if (IsUnusableName(currentName)) return RESULT_FILE_OPEN_FAILED;
  if (!owner->OpenReceiveFile(file, currentPath)) return RESULT_FILE_OPEN_FAILED;
  owner->SetProgressTotal(fileSize == YMODEM_SIZE_UNKNOWN ? 0.0 : fileSize / 1024.0);
  owner->ResetProgress();
  return PHASE_DONE;
}

// Runs on the receive worker: data blocks until the announced size is written (or, for a file
// of unknown size, until the sender confirms its EOT). Only the expected block is written; the
// previous one again gets ACK; a bad block, one out of turn, damaged bytes and an EOT before the
// announced size are let pass until the line is quiet and answered with NAK. Block 0 again
// before any data is a sender answering a request we made twice: it is answered only when the
// line then stays quiet (the sender still waits for its answer).
int CYModemTransfer::ReceiveData() {
  const bool sizeKnown = fileSize != YMODEM_SIZE_UNKNOWN;
  bool blockAccepted = false;
  bool headerRepeated = false;
  bool eotOnce = false;
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    const CFront front = ExamineFront(n);
    if (front != CFront::EMPTY) headerRepeated = false;
    int result = PHASE_DONE;
    switch (front) {
      case CFront::EMPTY:
        if (!LineSilentFor(QUIET)) break;
        if (headerRepeated) {
          headerRepeated = false;
          result = Retry(retries, YMODEM_ACK, false);
          if (result == PHASE_DONE) SendByte(YMODEM_C);
        } else {
          result = Retry(retries, YMODEM_NAK, false);
        }
        break;
      case CFront::LONE_CAN:
        break;
      case CFront::CANCEL:
        CancelOnPeer();
        return RESULT_PEER_ENDED;
      case CFront::EOT:
        if (sizeKnown && fileSize == 0) return PHASE_DONE;  // an empty file without data
        if (sizeKnown) {
          result = Retry(retries, YMODEM_NAK, true);  // early, or a damaged byte
        } else if (eotOnce) {
          return PHASE_DONE;  // the EOT confirmed
        } else {
          eotOnce = true;  // one damaged byte must not end a file of unknown size
          RxRemoveFront(1);
          SendByte(YMODEM_NAK);
        }
        break;
      case CFront::OTHER:
        result = Retry(retries, YMODEM_NAK, true);
        break;
      case CFront::PARTIAL_BLOCK:
        if (NothingArrivedFor(PURGE_QUIET)) result = Retry(retries, YMODEM_NAK, true);
        break;
      case CFront::BLOCK:
        eotOnce = false;
        if (!CheckBlock(n)) {
          result = Retry(retries, YMODEM_NAK, true);
        } else if (receivedBlock == expectedBlock) {
          result = TakeBlock(n, sizeKnown);
          blockAccepted = true;
          retries = 0;
          if (result == PHASE_DONE && sizeKnown && bytesWritten == fileSize) return PHASE_DONE;
        } else if (receivedBlock == static_cast<std::uint8_t>(expectedBlock - 1)) {
          RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
          if (blockAccepted) {
            result = Retry(retries, YMODEM_ACK, false);
          } else {
            headerRepeated = true;
          }
        } else {
          result = Retry(retries, YMODEM_NAK, true);  // out of turn: never taken
        }
        break;
    }
    if (result != PHASE_DONE) return result;
  }
}

// Runs on the receive worker: writes the expected block at the front of rxBuffer (cut to the
// announced size), removes it and acknowledges it.
int CYModemTransfer::TakeBlock(std::int32_t n, bool sizeKnown) {
  AdvanceExpected();
  std::int32_t count = n;
  if (sizeKnown) {
    count = std::min(fileSize - bytesWritten, n);
  } else if (bytesWritten > YMODEM_MAX_FILE_SIZE - n) {
    return RESULT_FILE_WRITE_FAILED;  // the counts are 32-bit: no file beyond 2 GiB
  }
  if (!WriteBlockData(count)) return RESULT_FILE_WRITE_FAILED;
  RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  if (owner->TurnaroundPauses()) Pause(PAUSE_SHORT);
  SendByte(YMODEM_ACK);
  owner->StepProgress();
  return PHASE_DONE;
}

// Runs on the receive worker: waits for the EOT and answers it with ACK, then asks for the next
// block 0 with C. The last block again (our ACK was lost) gets its ACK again; anything else is
// let pass until the line is quiet and answered with NAK.
int CYModemTransfer::ReceiveEndOfFile() {
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (PassOrCancel(PAUSE_BLOCK_WAIT)) return RESULT_ABORTED;
    int result = PHASE_DONE;
    const CFront front = ExamineFront(n);
    if (front == CFront::EOT) break;
    if (front == CFront::CANCEL) {
      CancelOnPeer();
      return RESULT_PEER_ENDED;
    }
    if (front == CFront::BLOCK) {
      if (CheckBlock(n) && receivedBlock == static_cast<std::uint8_t>(expectedBlock - 1)) {
        RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
        result = Retry(retries, YMODEM_ACK, false);
      } else {
        result = Retry(retries, YMODEM_NAK, true);
      }
    } else if (front == CFront::OTHER ||
               (front == CFront::PARTIAL_BLOCK && NothingArrivedFor(PURGE_QUIET))) {
      result = Retry(retries, YMODEM_NAK, true);
    } else if (front == CFront::EMPTY && LineSilentFor(QUIET)) {
      result = Retry(retries, YMODEM_NAK, false);
    }
    if (result != PHASE_DONE) return result;
  }
  RxRemoveFront(1);
  Pause(PAUSE_LONG);
  SendByte(YMODEM_ACK);
  Pause(PAUSE_LONG);
  SendByte(YMODEM_C);
  return PHASE_DONE;
}

}  // namespace pelmora
