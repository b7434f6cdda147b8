#include "bht/bht_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "bht/bht_wire.h"
#include "bht/buffer_text.h"
#include "platform/message_loop.h"

namespace pelmora {

using namespace bht;

namespace {

constexpr unsigned PAUSE_MS = 100;        // one pass of every send wait
constexpr unsigned CLOSING_PASS_MS = 10;  // one pass of the receive's closing waits
constexpr std::uint32_t CLOSING_WAIT_MS = 5000;
constexpr int WAIT_PAUSES = 31;             // a wait without an answer lasts 31 pauses
constexpr int OPENING_TRIES = 10;           // non-ACK answers to ENQ before giving up
constexpr int MAX_NAKS = 10;                // NAKs since the last ACK before giving up
constexpr int MAX_QUERIES = 10;             // ENQs after a silence before giving up
constexpr int MAX_EOTS = 11;                // EOTs of the closing phase
constexpr std::int32_t REPLY_CHUNK = 2000;  // bytes taken per ReceiveBytes call
// The longest legal heading: 99 fields. One that runs longer without its ETX is malformed.
constexpr std::size_t LONGEST_HEADING = 22 + 2 * MAX_FIELD_COUNT;
constexpr std::size_t FIRST_ETX_POSITION = 17;  // the heading's ETX is looked for from here
constexpr std::size_t HEADING_DIGITS_OFFSET = HEADING_COUNT_OFFSET;
// Received bytes kept while a frame is looked for: more than the longest legal frame and its
// answer; older bytes are of no use.
constexpr std::size_t RX_TEXT_LIMIT = 2 * (MAX_FIELD_COUNT * MAX_FIELD_SIZE + 3) + 256;
constexpr std::size_t REPLY_LIMIT = 4096;  // reply bytes kept while a send waits
// A terminal sends a frame in one go and waits 3.1 s before it asks again: bytes that arrive
// after the line was quiet this long never complete a frame begun before the quiet.
constexpr std::chrono::milliseconds STALE_FRAME{1500};

// Any thread. atoi over bytes [pos, pos + count) of text: leading blanks, one sign, digits up
// to the first non-digit; bytes beyond the end of text do not exist; no digits give 0.
std::int32_t ReadNumber(const std::string& text, std::size_t pos, std::size_t count) {
  const std::size_t end = std::min(text.size(), pos + count);
  std::size_t i = pos;
  while (i < end && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'),
                                   std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::uint8_t Bcc(const std::string& frame, std::size_t first, std::size_t last) {
  return ComputeBcc(reinterpret_cast<const std::uint8_t*>(frame.data()), first, last);
}

std::uint8_t ByteAt(const std::string& text, std::size_t pos) {
  return static_cast<std::uint8_t>(text[pos]);
}

// Clears a flag on every way out of a scope.
class CFlagScope {
 public:
  explicit CFlagScope(std::atomic<bool>& flag) : flag(flag) { flag = true; }
  ~CFlagScope() { flag = false; }
  CFlagScope(const CFlagScope&) = delete;
  CFlagScope& operator=(const CFlagScope&) = delete;

 private:
  std::atomic<bool>& flag;
};

bool IsArmed(std::int32_t code) { return code == TRANSFER_BHT || code == TRANSFER_BHT_BUFFER; }

}  // namespace

// Runs on the control's thread (construction).
CBhtTransfer::CBhtTransfer() { Reset(); }

// ---------------------------------------------------------------------------------------------
// Declared field sizes

// Runs on the host's thread, while idle.
void CBhtTransfer::ClearFieldSizes() { sendFieldCount = 0; }

// Runs on the host's thread, while idle.
int CBhtTransfer::AddFieldSize(int size) {
  if (sendFieldCount < MAX_SEND_FIELDS) sendFieldSizes[sendFieldCount++] = size;
  return sendFieldCount;
}

// ---------------------------------------------------------------------------------------------
// Frames

// Runs on the receive worker (preparation) or the control's thread (construction).
void CBhtTransfer::Reset() {
  rxText.clear();
  headingFrame.clear();
  fileName.clear();
  dataFrame.clear();
  recordText.clear();
  headingRecordCount = 0;
  headingFieldCount = 0;
  headingFieldLengths.fill(0);
  headingRecordLength = 0;
  bccIndex = 0;
  recordsInFile = 0;
  bufferPhase = 0;
  recordCount = 0;
  recordLength = 0;
  recordsDone = 0;
  framesTaken = 0;
  frameBegun = false;
  lastAnswerStoredRecord = false;
  repeatMayCome = false;
  lastRecord.clear();
}

// Runs on the send worker.
void CBhtTransfer::BuildHeading() {
  txFrame.Clear();
  txFrame.Append(SOH);
  for (char c : fileName) txFrame.Append(static_cast<std::uint8_t>(c));
  txFrame.PadTo(1 + NAME_LENGTH, ' ');
  char digits[16];
  auto append = [&](const char* format, int value) {
    const int n = std::snprintf(digits, sizeof digits, format, value);
    for (int i = 0; i < n && i < static_cast<int>(sizeof digits) - 1; ++i)
      txFrame.Append(digits[i]);
  };
  append("%.5d", recordCount);
  append("%.2d", sendFieldCount);
  for (std::int32_t k = 0; k < sendFieldCount; ++k) append("%.2d", sendFieldSizes[k]);
}

// Runs on the send worker. The frame goes out straight from txFrame, which holds it whole at
// any length: no fixed-size staging area can be overrun.
void CBhtTransfer::SendFrame() {
  txFrame.Append(ETX);
  const std::int32_t length = txFrame.GetLength();
  const std::uint8_t bcc =
      length < 2 ? 0 : ComputeBcc(txFrame.Data(), 1, static_cast<std::size_t>(length));
  txFrame.Append(bcc);
  owner->SendBytes(txFrame.Data(), txFrame.GetLength());
}

// Runs on the send worker or the host's thread.
void CBhtTransfer::SendByte(std::uint8_t byte) { owner->SendBytes(&byte, 1); }

// Runs on the host's thread. A heading is cut at its ETX once its BCC has arrived. It is
// malformed, and its bytes are dropped, when it runs past the longest legal heading without an
// ETX, or when a control character that never stands in a heading (EOT, ENQ, SOH, STX) comes
// after its name: the sender has broken off, and that byte is looked at next.
std::int32_t CBhtTransfer::TakeHeadingFrame() {
  const std::size_t size = rxText.size();
  const std::size_t limit = std::min(size, LONGEST_HEADING);
  for (std::size_t i = HEADING_DIGITS_OFFSET; i < limit; ++i) {
    const std::uint8_t byte = ByteAt(rxText, i);
    if (i >= FIRST_ETX_POSITION && byte == ETX) {
      if (i + 1 >= size) return HEADING_INCOMPLETE;  // its BCC is missing
      return CutHeading(i);
    }
    if (byte == EOT || byte == ENQ || byte == SOH || byte == STX) {
      rxText.erase(0, i);
      return HEADING_MALFORMED;
    }
  }
  if (size < LONGEST_HEADING) return HEADING_INCOMPLETE;
  rxText.erase(0, LONGEST_HEADING);
  return HEADING_MALFORMED;
}

// Runs on the host's thread. The heading whose ETX is at position etx, its BCC behind it.
std::int32_t CBhtTransfer::CutHeading(std::size_t etx) {
  headingFrame = rxText.substr(0, etx + 2);
  rxText.erase(0, etx + 2);
  bccIndex = static_cast<std::int32_t>(etx + 1);
  ParseHeading();
  const bool bccOk = Bcc(headingFrame, 1, etx + 1) == ByteAt(headingFrame, etx + 1);
  if (!bccOk) return HEADING_BAD_BCC;
  // Lengths that add up to less than 0 would cut data frames shorter than their framing.
  if (headingRecordLength < 0) return HEADING_MALFORMED;
  return HEADING_TAKEN;
}

// Runs on the host's thread.
void CBhtTransfer::ParseHeading() {
  fileName = headingFrame.substr(1, std::min<std::size_t>(NAME_LENGTH, headingFrame.size() - 1));
  headingRecordCount = ReadNumber(headingFrame, HEADING_COUNT_OFFSET, 5);
  headingFieldCount = ReadNumber(headingFrame, HEADING_FIELDS_OFFSET, 2);
  headingRecordLength = 0;
  const std::int32_t fields = std::min(headingFieldCount, MAX_HEADING_FIELDS);
  for (std::int32_t k = 0; k < fields; ++k) {
    headingFieldLengths[k] = ReadNumber(headingFrame, HEADING_SIZES_OFFSET + 2 * k, 2);
    headingRecordLength += headingFieldLengths[k];
  }
}

// Runs on the host's thread.
std::int32_t CBhtTransfer::TakeDataFrame() {
  if (headingRecordLength < 0) {  // a malformed heading never cuts frames
    rxText.erase(0, 1);
    return DATA_REJECTED;
  }
  const std::size_t n = static_cast<std::size_t>(headingRecordLength) + 3;
  if (rxText.size() < n) return DATA_INCOMPLETE;
  if (ByteAt(rxText, n - 2) != ETX) {
    rxText.erase(0, n);
    return DATA_REJECTED;
  }
  dataFrame = rxText.substr(0, n);
  rxText.erase(0, n);
  if (Bcc(dataFrame, 1, n - 1) != ByteAt(dataFrame, n - 1)) return DATA_REJECTED;
  recordText = dataFrame.substr(1, static_cast<std::size_t>(headingRecordLength));
  return DATA_TAKEN;
}

// ---------------------------------------------------------------------------------------------
// Send

// Runs on the send worker.
int CBhtTransfer::Send(std::string path, std::string transmissionName) {
  finished = false;
  CFlagScope active(sendActive);  // cleared on every way out, so arrivals go back to the receive
  ClearReplies();
  txFrame.Clear();
  const int prepared = PrepareSend(path, transmissionName);
  if (prepared != RESULT_OK) return prepared;
  const int opened = OpeningPhase();
  if (opened != RESULT_OK) return opened;
  return RecordPhase();
}

// Runs on the send worker.
bool CBhtTransfer::DeclarationIsWellFormed() const {
  if (sendFieldCount > MAX_FIELD_COUNT) return false;
  for (std::int32_t k = 0; k < sendFieldCount; ++k) {
    if (sendFieldSizes[k] < 0 || sendFieldSizes[k] > MAX_FIELD_SIZE) return false;
  }
  return recordLength > 0;
}

// Runs on the send worker. Returns 0 when there is something to send, else the result.
int CBhtTransfer::PrepareSend(const std::string& path, const std::string& transmissionName) {
  recordCount = 0;
  recordIndex = 0;
  std::int64_t sum = 0;
  for (std::int32_t k = 0; k < sendFieldCount; ++k) sum += sendFieldSizes[k];
  recordLength = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, -1, std::numeric_limits<std::int32_t>::max()));

  fileName = transmissionName;
  for (char& c : fileName) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (static_cast<std::int32_t>(fileName.size()) > NAME_LENGTH) return RESULT_NAME_REFUSED;

  owner->ClearBhtData();
  // A declaration that no heading can carry is refused before any traffic.
  if (!DeclarationIsWellFormed()) return RESULT_NOT_HANDLED;

  if (owner->GetBhtUseBuffer()) {
    const std::string data = DecodeBufferText(owner->GetBhtBufferText());
    owner->SetBhtData(data);
    owner->SetBhtDataPosition(0);
    dataLength = static_cast<std::int64_t>(data.size());
  } else {
    if (!file.OpenForReading(path)) return RESULT_FILE_OPEN_FAILED;
    try {
      dataLength = file.GetLength();
      file.SeekToBegin();
    } catch (const platform::FileError&) {
      CloseSendFile();
      return RESULT_FILE_READ_FAILED;
    }
  }
  const std::int64_t records = dataLength / recordLength;
  if (dataLength <= 0 || records == 0 || records > MAX_RECORD_COUNT) {
    CloseSendFile();
    return RESULT_NOT_HANDLED;
  }
  // Data that ends in part of a record is refused before any traffic: sending only the whole
  // records would lose the rest without a word, and filling the last record up would hand the
  // terminal a record that the data does not hold.
  if (dataLength % recordLength != 0) {
    CloseSendFile();
    return RESULT_BHT_PARTIAL_RECORD;
  }
  recordCount = static_cast<std::int32_t>(records);

  owner->FlushInput();
  ClearReplies();
  owner->SetProgressRange(recordCount);
  return RESULT_OK;
}

// Runs on the send worker: pause, pump, test the break request. False when a break is asked.
bool CBhtTransfer::Pass() {
  platform::Sleep(PAUSE_MS);
  owner->PumpMessages();
  return !BreakRequested();
}

// Any thread: a break was asked for this send, by its flag or by the run's token.
bool CBhtTransfer::BreakRequested() const {
  return finished.load() || (cancel && cancel->IsCancelled());
}

// Runs on the send worker: the answer to a break request.
int CBhtTransfer::Broken() { return EndWithEot(RESULT_ABORTED); }

// Runs on the send worker. One EOT that expects no answer, then the end. The pause lets the EOT
// leave before the control closes the port, which drops bytes still queued for it.
int CBhtTransfer::EndWithEot(int outcome) {
  SendByte(EOT);
  CloseSendFile();
  platform::Sleep(PAUSE_MS);
  return outcome;
}

// Runs on the send worker.
void CBhtTransfer::CloseSendFile() { file.Close(); }

// Runs on the send worker. ENQ until the terminal answers ACK.
int CBhtTransfer::OpeningPhase() {
  for (int tries = 1;; ++tries) {
    ClearReplies();
    SendByte(ENQ);
    bool answered = false;
    for (int pauses = 0; pauses < WAIT_PAUSES && !answered; ++pauses) {
      if (!Pass()) return Broken();
      answered = !RepliesEmpty();
    }
    if (!answered) continue;  // a silent terminal is asked again, without limit
    if (FirstReply() == ACK) return RESULT_OK;
    // From the 10th ENQ on, any other answer ends the send (a terminal that stayed silent for
    // a while and then refuses must not be asked forever).
    if (tries >= OPENING_TRIES) return EndWithEot(RESULT_TERMINAL_SILENT);
  }
}

// Runs on the send worker. The heading, then one frame per record, each answered.
int CBhtTransfer::RecordPhase() {
  ClearReplies();
  bool headingPending = true;
  bool resend = false;
  bool silent = false;
  int naks = 0;
  int queries = 0;
  owner->SetProgressRange(recordCount);
  for (;;) {
    owner->PumpMessages();
    if (silent) {
      if (queries > MAX_QUERIES) return EndWithEot(RESULT_TERMINAL_SILENT);
      SendByte(ENQ);  // ask for the last answer again
      ++queries;
    } else {
      queries = 0;
      if (headingPending) {
        BuildHeading();
      } else if (ReadRecord(resend) != 0) {
        CloseSendFile();
        return RESULT_FILE_READ_FAILED;
      }
      SendFrame();
      resend = false;
    }

    for (int pauses = 1;; ++pauses) {
      if (!Pass()) return Broken();
      const std::int32_t reply = FirstReply();
      if (reply == ACK) {
        headingPending = false;
        naks = 0;
        silent = false;
        if (recordIndex >= recordCount) return ClosingPhase(RESULT_OK);
        ClearReplies();
        owner->StepProgress();
        break;
      }
      if (reply == NAK) {
        ++naks;
        silent = false;
        if (naks > MAX_NAKS) return ClosingPhase(RESULT_TERMINAL_SILENT);
        resend = true;
        ClearReplies();
        break;
      }
      if (reply == EOT) {
        CloseSendFile();
        return RESULT_PEER_ENDED;
      }
      if (reply >= 0) DropFirstReply();  // one unexpected byte per pause
      if (pauses >= WAIT_PAUSES) {
        silent = true;
        break;
      }
    }
  }
}

// Runs on the send worker. EOT until the terminal acknowledges it, at most 11 times; 11
// unanswered EOTs end the send with 147 even when every record was acknowledged.
//
// The reply that ended the record phase is discarded first, and only a fresh ACK to this
// side's own EOT ends the phase. Taking the last record's ACK as the answer would end the send
// with success although the EOT may have been lost on the line, and a receiver (ours included)
// waits for that EOT without any limit. Waiting costs nothing with a terminal that answers,
// since its ACK is seen at the first pause, and at most 11 silent waits with one that does not;
// the outcome is the same either way.
int CBhtTransfer::ClosingPhase(int outcome) {
  ClearReplies();
  for (int eots = 1;; ++eots) {
    SendByte(EOT);
    owner->PumpMessages();
    bool again = false;
    for (int pauses = 1; !again; ++pauses) {
      if (!Pass()) return Broken();
      const std::int32_t reply = FirstReply();
      if (reply == ACK) {
        CloseSendFile();
        owner->FlushInput();
        return outcome;
      }
      if (reply >= 0) {  // anything else: forget it and wait the full time again
        ClearReplies();
        pauses = 0;
        continue;
      }
      if (pauses >= WAIT_PAUSES) {
        if (eots >= MAX_EOTS) {
          // No ACK confirmed the end: the terminal may not hold the file (it did not
          // acknowledge its end), so the send is no success.
          CloseSendFile();
          owner->FlushInput();
          return outcome == RESULT_OK ? RESULT_TERMINAL_SILENT : outcome;
        }
        again = true;
      }
    }
  }
}

// Runs on the send worker. txFrame := STX and one record; again reads the last record once more.
int CBhtTransfer::ReadRecord(bool again) {
  txFrame.Clear();
  txFrame.Append(STX);
  std::vector<std::uint8_t> area(static_cast<std::size_t>(recordLength), 0);
  const std::int64_t lastStart =
      recordIndex == 0 ? 0 : static_cast<std::int64_t>(recordIndex - 1) * recordLength;
  std::int32_t got = 0;
  if (owner->GetBhtUseBuffer()) {
    if (again) owner->SetBhtDataPosition(static_cast<std::int32_t>(lastStart));
    got = owner->ReadBhtData(area.data(), recordLength);
  } else {
    try {
      if (again) file.Seek(lastStart);
      got = file.Read(area.data(), recordLength);
    } catch (const platform::FileError&) {
      return -1;
    }
  }
  if (!again) ++recordIndex;
  if (got < recordLength) return -1;
  for (std::uint8_t b : area) txFrame.Append(b);
  return 0;
}

// Runs on the host's thread: arrivals while a send runs.
void CBhtTransfer::CollectReplies() {
  std::uint8_t area[REPLY_CHUNK];
  for (;;) {
    const std::int32_t got = owner->ReceiveBytes(area, REPLY_CHUNK);
    {
      std::lock_guard<std::mutex> guard(rxLock);
      rxBytes.AppendBytes(area, got);
      const std::int32_t excess = rxBytes.GetLength() - static_cast<std::int32_t>(REPLY_LIMIT);
      if (excess > 0) rxBytes.RemoveFront(excess);
    }
    if (got < REPLY_CHUNK) return;
  }
}

// Runs on the send worker.
bool CBhtTransfer::RepliesEmpty() {
  std::lock_guard<std::mutex> guard(rxLock);
  return rxBytes.GetLength() == 0;
}

// Runs on the send worker.
std::int32_t CBhtTransfer::FirstReply() {
  std::lock_guard<std::mutex> guard(rxLock);
  return rxBytes.GetLength() == 0 ? -1 : rxBytes.GetAt(0);
}

// Runs on the send worker.
void CBhtTransfer::DropFirstReply() {
  std::lock_guard<std::mutex> guard(rxLock);
  rxBytes.RemoveFront(1);
}

// Runs on the send worker.
void CBhtTransfer::ClearReplies() {
  std::lock_guard<std::mutex> guard(rxLock);
  rxBytes.Clear();
}

// ---------------------------------------------------------------------------------------------
// Receive: preparation and end (receive worker)

// Runs on the receive worker.
int CBhtTransfer::BeginReceive(std::string path) { return PrepareReceive(path, TRANSFER_BHT); }

// Runs on the receive worker.
int CBhtTransfer::BeginBufferReceive(std::string path) {
  return PrepareReceive(path, TRANSFER_BHT_BUFFER);
}

// Runs on the receive worker. The handlers stand aside (transferCode 0) until all is prepared.
int CBhtTransfer::PrepareReceive(const std::string& path, std::int32_t code) {
  std::lock_guard<std::mutex> guard(receiveLock);
  transferCode = 0;
  breakApplied = false;
  sendActive = false;
  closingEotPending = false;
  rxState = RX_WAIT_ENQ;
  result = RESULT_PENDING;
  bufferResult = RESULT_PENDING;
  finished = false;
  bufferFinished = false;
  Reset();
  firstFilePending = code == TRANSFER_BHT_BUFFER;
  dataFilesPending = false;
  owner->FlushInput();
  if (owner->GetBhtUseBuffer()) {
    owner->ClearBhtData();
  } else if (!OpenReceivedFile(path)) {
    result = RESULT_FILE_OPEN_FAILED;
    bufferResult = RESULT_FILE_OPEN_FAILED;
    rxState = RX_DONE;
    finished = true;
    bufferFinished = true;
    return RESULT_FILE_OPEN_FAILED;
  }
  receivePath = path;
  transferCode = code;  // from here on the handlers on the host's thread take part
  return RESULT_OK;
}

// Runs on the receive worker. The one place a receive opens its file, as the host's receive
// policy creates it.
bool CBhtTransfer::OpenReceivedFile(const std::string& path) {
  return owner->OpenReceiveFile(file, path);
}

// Runs on the receive worker, once finished (1018) or bufferFinished (2099) is set.
void CBhtTransfer::EndReceive() {
  // After a write failure, the sender has up to 5 s to answer the EOT (ACKed on arrival).
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSING_WAIT_MS);
  while (closingEotPending && std::chrono::steady_clock::now() < deadline) {
    owner->PumpMessages();
    platform::Sleep(CLOSING_PASS_MS);
  }
  std::lock_guard<std::mutex> guard(receiveLock);
  closingEotPending = false;
  transferCode = 0;
  if (!owner->GetBhtUseBuffer()) {
    // A complete file is committed (durable, under its final name); any other is given up.
    if (file.IsOpen() && (result == RESULT_OK || bufferResult == RESULT_OK)) {
      const std::int32_t committed = owner->CommitReceiveFile(file, receivePath, FILE_TIME_UNKNOWN);
      if (result == RESULT_OK) result = committed;
      if (bufferResult == RESULT_OK) bufferResult = committed;
    }
    file.Close();
  }
  owner->StopTimeout();
}

// ---------------------------------------------------------------------------------------------
// Receive: the state machine (host's thread)

// Runs on the host's thread: one step of a 1018 receive (also the inner step of 2099).
void CBhtTransfer::OnBytesArrived() {
  std::lock_guard<std::mutex> guard(receiveLock);
  ArrivedStep();
}

// Runs on the host's thread, under receiveLock: what one arrival does to a 1018 receive.
void CBhtTransfer::ArrivedStep() {
  if (!IsArmed(transferCode) || (finished && !closingEotPending)) return;
  TakeArrivedText();
  // Steps run until the received text is used up or a frame waits for more bytes. With one
  // step per notification, a frame behind a noise byte would wait for the sender to give up
  // and ask again, and that ENQ would then wipe out the frame after it.
  while (!rxText.empty() && (!finished || closingEotPending)) {
    const std::size_t before = rxText.size();
    const std::int32_t state = rxState;
    switch (state) {
      case RX_WAIT_ENQ:
        WaitForEnq();
        break;
      case RX_FRAMES:
        ReceiveFrames();
        break;
      case RX_WAIT_EOT:
        WaitForEot();
        break;
      case RX_CLOSING:
        AwaitClosingEot();
        break;
      default:
        return;
    }
    if (rxText.size() == before && rxState == state) return;  // incomplete: wait for more
  }
}

// Runs on the host's thread. Appends what arrived to rxText. A frame left incomplete before a
// quiet line is dropped (its sender has gone on waiting for an answer, or has given up), and
// rxText never holds more than RX_TEXT_LIMIT bytes.
void CBhtTransfer::TakeArrivedText() {
  const std::string arrived = owner->ReceiveString();
  if (arrived.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!rxText.empty() && now - lastArrival >= STALE_FRAME) rxText.clear();
  lastArrival = now;
  rxText += arrived;
  if (rxText.size() > RX_TEXT_LIMIT) rxText.erase(0, rxText.size() - RX_TEXT_LIMIT);
}

// Runs on the host's thread. Drops bytes from the front up to the next one of `wanted`.
void CBhtTransfer::DropUpTo(const char* wanted, std::size_t count) {
  const std::size_t next = rxText.find_first_of(wanted, 1, count);
  rxText.erase(0, next == std::string::npos ? rxText.size() : next);
}

// Runs on the host's thread.
void CBhtTransfer::Finish(int code) {
  result = code;  // before its flag: the worker reads it once it sees the flag
  finished = true;
}

// Runs on the host's thread.
void CBhtTransfer::WaitForEnq() {
  const std::uint8_t first = ByteAt(rxText, 0);
  if (first == ENQ) {
    rxText.erase(0, 1);
    owner->FlushInput();
    rxText.clear();
    rxState = RX_FRAMES;
    framesTaken = 0;
    frameBegun = false;
    repeatMayCome = false;
    SendByte(ACK);
  } else if (first == EOT) {
    rxText.erase(0, 1);
    rxState = RX_DONE;
    Finish(RESULT_PEER_ENDED);
  } else {
    static const char START[] = {static_cast<char>(ENQ), static_cast<char>(EOT)};
    DropUpTo(START, sizeof START);
  }
}

// Runs on the host's thread.
void CBhtTransfer::ReceiveFrames() {
  switch (ByteAt(rxText, 0)) {
    case EOT:
      rxState = RX_DONE;
      Finish(RESULT_PEER_ENDED);
      break;
    case ENQ:
      rxText.clear();
      owner->FlushInput();
      AnswerQuery();
      break;
    case SOH:
      frameBegun = true;
      OnHeading();
      break;
    case STX:
      frameBegun = true;
      OnDataFrame();
      break;
    default: {  // noise: up to the next byte that may begin something
      static const char START[] = {static_cast<char>(EOT), static_cast<char>(ENQ),
                                   static_cast<char>(SOH), static_cast<char>(STX)};
      DropUpTo(START, sizeof START);
      break;
    }
  }
}

// Runs on the host's thread. The sender heard no answer to its last frame and asks again (ENQ).
// Before any byte of a frame, the ENQ is the opening one again and is acknowledged. After a
// frame has begun no
// complete frame has arrived since this side's last answer (it would have been answered):
// either the sender's frame was lost or damaged, or the answer was lost. An ACK would make the
// sender take a lost frame for acknowledged, and its record would be missing; so the answer is
// NAK, and the sender sends its last frame again. When the lost answer was the ACK of a stored
// record, that record comes again: a frame holding exactly it is acknowledged, not stored.
void CBhtTransfer::AnswerQuery() {
  if (framesTaken == 0 && !frameBegun) {
    SendByte(ACK);
    return;
  }
  repeatMayCome = lastAnswerStoredRecord;
  lastAnswerStoredRecord = false;
  SendByte(NAK);
}

// Runs on the host's thread.
void CBhtTransfer::OnHeading() {
  switch (TakeHeadingFrame()) {
    case HEADING_TAKEN:
      recordsInFile = 0;
      if (transferCode == TRANSFER_BHT) {
        recordLength = headingRecordLength;
        recordCount = headingRecordCount;
        recordsDone = 0;
        owner->SetProgressRange(recordCount);
      } else if (bufferPhase == 1) {
        recordLength = headingRecordLength;
        bufferPhase = 2;
        owner->SetProgressRange(recordCount);
      }
      ++framesTaken;
      repeatMayCome = false;
      lastAnswerStoredRecord = false;
      SendByte(ACK);
      EotTest();
      break;
    case HEADING_BAD_BCC:
    case HEADING_MALFORMED:
      ++framesTaken;
      lastAnswerStoredRecord = false;
      SendByte(NAK);
      EotTest();
      break;
    default:  // incomplete: wait for more bytes
      break;
  }
}

// Runs on the host's thread.
void CBhtTransfer::OnDataFrame() {
  switch (TakeDataFrame()) {
    case DATA_TAKEN: {
      ++framesTaken;
      if (repeatMayCome && recordText == lastRecord) {  // the stored record once more
        repeatMayCome = false;
        lastAnswerStoredRecord = true;
        SendByte(ACK);
        EotTest();
        break;
      }
      repeatMayCome = false;
      const bool stored = transferCode == TRANSFER_BHT || bufferPhase == 2;
      if (stored && !StoreRecord()) return;  // the write failure has ended the step
      lastRecord = recordText;
      lastAnswerStoredRecord = true;
      ++recordsInFile;
      if (stored) {
        ++recordsDone;
        owner->StepProgress();
      }
      if (recordsInFile >= headingRecordCount) rxState = RX_WAIT_EOT;
      SendByte(ACK);
      EotTest();
      break;
    }
    case DATA_REJECTED:
      ++framesTaken;
      lastAnswerStoredRecord = false;
      SendByte(NAK);
      EotTest();
      break;
    default:  // incomplete: wait for more bytes
      break;
  }
}

// Runs on the host's thread. False after a write failure, which it has handled.
bool CBhtTransfer::StoreRecord() {
  if (owner->GetBhtUseBuffer()) {
    owner->AppendBhtData(recordText, headingRecordLength);
    return true;
  }
  try {
    file.Write(recordText.data(), headingRecordLength);
    return true;
  } catch (const platform::FileError&) {
    WriteFailure();
    return false;
  }
}

// Runs on the host's thread: an EOT right behind a frame ends the receive.
void CBhtTransfer::EotTest() {
  if (!rxText.empty() && ByteAt(rxText, 0) == EOT) {
    rxState = RX_DONE;
    Finish(RESULT_PEER_ENDED);
  }
}

// Runs on the host's thread.
//
// Every announced record is in. An ENQ can only mean that the ACK of the last record was lost:
// it is acknowledged again, so the sender goes on to its EOT (unanswered, it would give up
// with 147 while this side, on its EOT, ended with success). The last record sent again is
// acknowledged again; any other frame gets NAK.
void CBhtTransfer::WaitForEot() {
  const std::uint8_t first = ByteAt(rxText, 0);
  if (first == STX) {
    const std::int32_t cut = TakeDataFrame();
    if (cut == DATA_INCOMPLETE) return;
    SendByte(cut == DATA_TAKEN && recordText == lastRecord ? ACK : NAK);
    EotTest();
    return;
  }
  if (first != ENQ && first != EOT) {
    static const char START[] = {static_cast<char>(ENQ), static_cast<char>(EOT),
                                 static_cast<char>(STX)};
    DropUpTo(START, sizeof START);
    return;
  }
  rxText.erase(0, 1);
  if (first == ENQ) {
    owner->FlushInput();
    rxText.clear();
    SendByte(ACK);
  } else if (first == EOT) {
    owner->FlushInput();
    rxText.clear();
    rxState = RX_DONE;
    SendByte(ACK);  // queued before the worker, seeing the flag, may close the port
    Finish(RESULT_OK);
  }
}

// Runs on the host's thread (inside a closing wait's pumping).
void CBhtTransfer::AwaitClosingEot() {
  // The sender may have been in the middle of a frame when our EOT reached it: its EOT then
  // arrives behind the rest of that frame. Any EOT ends the wait (the outcome is fixed anyway).
  if (rxText.find(static_cast<char>(EOT)) != std::string::npos) {
    SendByte(ACK);
    rxState = RX_DONE;
    closingEotPending = false;
    finished = true;
  }
  rxText.clear();
}

// Runs on the host's thread. A record could not be written: the sender is told ACK, then EOT,
// and the receive ends with 45.
//
// The wait for the sender's answering EOT is not made here: this handler runs inside the
// channel's arrival notification, and the channel's event thread, blocked in that
// notification, would neither write the ACK and EOT nor deliver the sender's answer while it
// lasted. The receive is marked finished at once, RX_CLOSING stays open for the sender's EOT,
// and EndReceive on the receive worker waits up to 5 s for it before the port closes.
void CBhtTransfer::WriteFailure() {
  try {
    file.Close();
  } catch (const platform::FileError&) {
  }
  rxState = RX_CLOSING;
  owner->FlushInput();
  rxText.clear();
  SendByte(ACK);
  SendByte(EOT);
  closingEotPending = true;
  Finish(RESULT_FILE_WRITE_FAILED);
}

// Runs on the host's thread: the sequencing of the files of a 2099 receive.
void CBhtTransfer::OnBufferBytesArrived() {
  std::lock_guard<std::mutex> guard(receiveLock);
  if (transferCode != TRANSFER_BHT_BUFFER) return;
  if (bufferFinished) {
    if (closingEotPending) ArrivedStep();  // the sender's EOT after a write failure
    return;
  }
  if (!firstFilePending && !dataFilesPending) return;
  ArrivedStep();
  if (!finished) return;
  if (result != RESULT_OK) {
    bufferResult = result.load();
    bufferFinished = true;
    return;
  }
  if (firstFilePending) {
    // The first field of the first file's last record announces the records to come.
    const std::size_t n = static_cast<std::size_t>(std::max(headingFieldLengths[0], 0));
    recordCount = ReadNumber(recordText, 0, n);
    recordsDone = 0;
    firstFilePending = false;
    dataFilesPending = true;
    bufferPhase = 1;
    StartNextFile();
    return;
  }
  if (recordsDone >= recordCount) {
    bufferResult = RESULT_OK;
    bufferFinished = true;
    return;
  }
  StartNextFile();
}

// Runs on the host's thread.
void CBhtTransfer::StartNextFile() {
  rxState = RX_WAIT_ENQ;
  result = RESULT_PENDING;
  finished = false;
  rxText.clear();
  owner->FlushInput();
}

// Runs on the host's thread (BreakTransmission, destruction of the control's window).
void CBhtTransfer::BreakReceive() {
  BreakStep step = BreakStep::NONE;
  {
    std::lock_guard<std::mutex> guard(receiveLock);
    step = ApplyBreak(true);
  }
  // The pumping and the closing wait run without the lock: the sender's EOT is handled by a
  // nested arrival notification.
  if (step == BreakStep::ENDED) owner->PumpMessages();
  if (step == BreakStep::CLOSING) ClosingWait();
}

// Runs on the receive worker, once the receive is armed and its token is set.
bool CBhtTransfer::BreakFromWorker() {
  std::lock_guard<std::mutex> guard(receiveLock);
  return ApplyBreak(false) == BreakStep::CLOSING;
}

// Runs on the host's thread or the receive worker, under receiveLock: the break of the armed
// receive, once per run, whichever thread comes first. The host's thread waits for the
// sender's EOT with the one-shot timeout; the worker keeps its own deadline.
CBhtTransfer::BreakStep CBhtTransfer::ApplyBreak(bool onHostThread) {
  if (!IsArmed(transferCode)) return BreakStep::NONE;  // no receive is armed
  if (closingEotPending) {  // a write failure has ended the receive already: keep its 45
    closingEotPending = false;
    return BreakStep::NONE;
  }
  if (breakApplied.exchange(true)) return BreakStep::NONE;  // a closing wait is under way
  result = RESULT_ABORTED;
  bufferResult = RESULT_ABORTED;
  switch (rxState) {
    case RX_DONE:
    case RX_WAIT_ENQ:
      owner->FlushInput();
      rxText.clear();
      finished = true;
      bufferFinished = true;
      return BreakStep::ENDED;
    case RX_FRAMES:
    case RX_WAIT_EOT:
      if (onHostThread) owner->StartTimeout(CLOSING_WAIT_MS);
      owner->FlushInput();
      rxText.clear();
      if (rxState == RX_FRAMES) SendByte(EOT);
      rxState = RX_CLOSING;
      return BreakStep::CLOSING;
    default:
      return BreakStep::NONE;
  }
}

// Runs on the receive worker, after BreakFromWorker sent this side's EOT: up to 5 s for the
// sender's EOT, which the handlers on the host's thread take.
void CBhtTransfer::WaitOutWorkerBreak() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSING_WAIT_MS);
  while (!finished.load() && std::chrono::steady_clock::now() < deadline) {
    owner->PumpMessages();
    platform::Sleep(CLOSING_PASS_MS);
  }
  std::lock_guard<std::mutex> guard(receiveLock);
  if (rxState == RX_CLOSING) rxState = RX_DONE;
  finished = true;
  bufferFinished = true;
}

// Runs on the host's thread: up to 5 s for the sender's EOT after a break.
void CBhtTransfer::ClosingWait() {
  while (owner->IsTimeoutRunning()) {
    owner->PumpMessages();
    if (finished) {
      owner->StopTimeout();
      return;
    }
    platform::Sleep(CLOSING_PASS_MS);
  }
  finished = true;
  bufferFinished = true;
}

}  // namespace pelmora
