#include "bht/bht_transfer.h"

#include <algorithm>

#include "bht/bht_wire.h"
#include "bht/buffer_text.h"

namespace pelmora {

using namespace bht;

namespace {

constexpr std::uint32_t CLOSING_PASS_MS = 10;  // one pass of the receive's closing waits
constexpr std::uint32_t CLOSING_WAIT_MS = 5000;
// Received bytes kept while a frame is looked for: more than the longest legal frame and its
// answer; older bytes are of no use.
constexpr std::size_t RX_TEXT_LIMIT = 2 * (MAX_FIELD_COUNT * MAX_FIELD_SIZE + 3) + 256;
// A terminal sends a frame in one go and waits 3.1 s before it asks again: bytes that arrive
// after the line was quiet this long never complete a frame begun before the quiet.
constexpr std::int64_t STALE_FRAME_MS = 1500;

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

CBhtTransfer::CBhtTransfer() {
  const platform::CMutexLock guard(receiveLock);
  Reset();
}

// ---------------------------------------------------------------------------------------------
// Declared field sizes

void CBhtTransfer::ClearFieldSizes() { sendFieldCount = 0; }

int CBhtTransfer::AddFieldSize(int size) {
  if (sendFieldCount < MAX_SEND_FIELDS) sendFieldSizes[sendFieldCount++] = size;
  return sendFieldCount;
}

// ---------------------------------------------------------------------------------------------
// Frames

void CBhtTransfer::Reset() {
  rxText.clear();
  heading = bht::CHeading();
  dataFrame.clear();
  recordText.clear();
  recordsInFile = 0;
  bufferPhase = EBufferPhase::COUNT_FILE;
  recordCount = 0;
  recordLength = 0;
  recordsDone = 0;
  framesTaken = 0;
  frameBegun = false;
  lastAnswerStoredRecord = false;
  repeatMayCome = false;
  lastRecord.clear();
}

void CBhtTransfer::SendByte(std::uint8_t byte) { link.Host().SendBytes(&byte, 1); }

// A heading cut at its ETX replaces the last one's members, also when its BCC is wrong.
bht::EHeadingCut CBhtTransfer::TakeHeadingFrame() {
  bht::CHeading cut;
  const bht::EHeadingCut outcome = bht::CutHeading(rxText, cut);
  if (cut.bccIndex > 0) AdoptHeading(cut);
  return outcome;
}

void CBhtTransfer::AdoptHeading(const bht::CHeading& cut) { heading = cut; }

bht::EDataCut CBhtTransfer::TakeDataFrame() {
  return bht::CutDataFrame(rxText, heading.recordLength, dataFrame, recordText);
}

// ---------------------------------------------------------------------------------------------
// Send

int CBhtTransfer::Send(std::string path, std::string transmissionName) {
  sendBreak = false;
  CFlagScope active(sendActive);  // cleared on every way out, so arrivals go back to the receive
  CBhtSender sender(link.Host(), replies, sendBreak, link.CancelToken(), sendFieldSizes.data(),
                    sendFieldCount);
  return sender.Run(path, transmissionName);
}

// Arrivals while a send runs.
void CBhtTransfer::CollectReplies() { replies.Collect(link.Host()); }

// ---------------------------------------------------------------------------------------------
// Receive: preparation and end (receive worker)

int CBhtTransfer::BeginReceive(std::string path) { return PrepareReceive(path, TRANSFER_BHT); }

int CBhtTransfer::BeginBufferReceive(std::string path) {
  return PrepareReceive(path, TRANSFER_BHT_BUFFER);
}

// The handlers stand aside (transferCode 0) until all is prepared.
int CBhtTransfer::PrepareReceive(const std::string& path, std::int32_t code) {
  const platform::CMutexLock guard(receiveLock);
  transferCode = 0;
  breakApplied = false;
  sendActive = false;
  closingEotPending = false;
  rxState = EReceiveState::WAIT_ENQ;
  finished = false;
  bufferFinished = false;
  Reset();
  firstFilePending = code == TRANSFER_BHT_BUFFER;
  dataFilesPending = false;
  link.Host().FlushInput();
  if (link.Host().GetBhtUseBuffer()) {
    link.Host().ClearBhtData();
  } else if (!OpenReceivedFile(path)) {
    rxState = EReceiveState::DONE;
    FinishAll(RESULT_FILE_OPEN_FAILED);
    return RESULT_FILE_OPEN_FAILED;
  }
  receivePath = path;
  transferCode = code;  // from here on the handlers on the host's thread take part
  return RESULT_OK;
}

// The one place a receive opens its file, as the host's receive policy creates it.
bool CBhtTransfer::OpenReceivedFile(const std::string& path) {
  return link.Host().OpenReceiveFile(file, path);
}

// Once the outcome is there (FileOutcome for 1018, BufferOutcome for 2099).
void CBhtTransfer::EndReceive() {
  AwaitEotAfterWriteFailure();
  {
    const platform::CMutexLock guard(receiveLock);
    closingEotPending = false;
    transferCode = 0;
    if (!link.Host().GetBhtUseBuffer()) CommitOrGiveUp();
  }
  link.Host().StopTimeout();
}

// After a write failure the sender has up to 5 s to answer the EOT (ACKed on arrival); a break ends
// the wait at once, as it would on the host's thread.
void CBhtTransfer::AwaitEotAfterWriteFailure() {
  const CLinkDeadline deadline = link.DeadlineIn(CLOSING_WAIT_MS);
  while (closingEotPending && !deadline.HasPassed(link.Now())) {
    if (!link.LookPass()) return;
    link.Host().WaitForPeer(CLOSING_PASS_MS);
  }
}

// A complete file is committed (durable, under its final name); any other is given up.
void CBhtTransfer::CommitOrGiveUp() {
  const bool fileDone = finished && result == RESULT_OK;
  const bool bufferDone = bufferFinished && bufferResult == RESULT_OK;
  if (file.IsOpen() && (fileDone || bufferDone)) {
    const std::int32_t committed =
        link.Host().CommitReceiveFile(file, receivePath, FILE_TIME_UNKNOWN);
    if (fileDone) result = committed;
    if (bufferDone) bufferResult = committed;
  }
  file.Close();
}

// ---------------------------------------------------------------------------------------------
// Receive: the state machine (host's thread)

// One step of a 1018 receive (also the inner step of 2099).
void CBhtTransfer::OnBytesArrived() {
  const platform::CMutexLock guard(receiveLock);
  ArrivedStep();
}

// What one arrival does to a 1018 receive.
void CBhtTransfer::ArrivedStep() {
  if (!IsArmed(transferCode) || (finished && !closingEotPending)) return;
  TakeArrivedText();
  // Steps run until the received text is used up or a frame waits for more bytes. With one
  // step per notification, a frame behind a noise byte would wait for the sender to give up
  // and ask again, and that ENQ would then wipe out the frame after it.
  while (!rxText.empty() && (!finished || closingEotPending)) {
    const std::size_t before = rxText.size();
    const EReceiveState state = rxState;
    switch (state) {
      case EReceiveState::DONE:
        return;
      case EReceiveState::WAIT_ENQ:
        WaitForEnq();
        break;
      case EReceiveState::FRAMES:
        ReceiveFrames();
        break;
      case EReceiveState::WAIT_EOT:
        WaitForEot();
        break;
      case EReceiveState::CLOSING:
        AwaitClosingEot();
        break;
    }
    if (rxText.size() == before && rxState == state) return;  // incomplete: wait for more
  }
}

// Appends what arrived to rxText. A frame left incomplete before a quiet line is dropped (its
// sender has gone on waiting for an answer, or has given up), and rxText never holds more than
// RX_TEXT_LIMIT bytes.
void CBhtTransfer::TakeArrivedText() {
  const std::string arrived = link.Host().ReceiveString();
  if (arrived.empty()) return;
  const std::int64_t now = link.Now();
  if (!rxText.empty() && now - lastArrival >= STALE_FRAME_MS) rxText.clear();
  lastArrival = now;
  rxText += arrived;
  if (rxText.size() > RX_TEXT_LIMIT) rxText.erase(0, rxText.size() - RX_TEXT_LIMIT);
}

// Drops bytes from the front up to the next one of `wanted`.
void CBhtTransfer::DropUpTo(const char* wanted, std::size_t count) {
  const std::size_t next = rxText.find_first_of(wanted, 1, count);
  rxText.erase(0, next == std::string::npos ? rxText.size() : next);
}

void CBhtTransfer::Finish(int code) {
  result = code;  // before its flag: the worker reads it once it sees the flag
  finished = true;
}

// The receive and its 2099 sequence end with code.
void CBhtTransfer::FinishAll(int code) {
  result = code;
  bufferResult = code;
  finished = true;
  bufferFinished = true;
}

std::optional<std::int32_t> CBhtTransfer::FileOutcome() const {
  if (!finished.load()) return std::nullopt;
  return result.load();
}

std::optional<std::int32_t> CBhtTransfer::BufferOutcome() const {
  if (!bufferFinished.load()) return std::nullopt;
  return bufferResult.load();
}

std::size_t CBhtTransfer::HeldBytes() const {
  const platform::CMutexLock guard(receiveLock);
  return rxText.size();
}

void CBhtTransfer::WaitForEnq() {
  const std::uint8_t first = ByteAt(rxText, 0);
  if (first == ENQ) {
    rxText.erase(0, 1);
    link.Host().FlushInput();
    rxText.clear();
    rxState = EReceiveState::FRAMES;
    framesTaken = 0;
    frameBegun = false;
    repeatMayCome = false;
    SendByte(ACK);
  } else if (first == EOT) {
    rxText.erase(0, 1);
    rxState = EReceiveState::DONE;
    Finish(RESULT_PEER_ENDED);
  } else {
    static const char START[] = {static_cast<char>(ENQ), static_cast<char>(EOT)};
    DropUpTo(START, sizeof START);
  }
}

void CBhtTransfer::ReceiveFrames() {
  switch (ByteAt(rxText, 0)) {
    case EOT:
      rxState = EReceiveState::DONE;
      Finish(RESULT_PEER_ENDED);
      break;
    case ENQ:
      rxText.clear();
      link.Host().FlushInput();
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

// The sender heard no answer to its last frame and asks again (ENQ). Before any byte of a frame,
// the ENQ is the opening one again and is acknowledged. After a frame has begun no complete frame
// has arrived since this side's last answer (it would have been answered): either the sender's
// frame was lost or damaged, or the answer was lost. An ACK would make the sender take a lost frame
// for acknowledged, and its record would be missing; so the answer is NAK, and the sender sends its
// last frame again. When the lost answer was the ACK of a stored record, that record comes again: a
// frame holding exactly it is acknowledged, not stored.
void CBhtTransfer::AnswerQuery() {
  if (framesTaken == 0 && !frameBegun) {
    SendByte(ACK);
    return;
  }
  repeatMayCome = lastAnswerStoredRecord;
  lastAnswerStoredRecord = false;
  SendByte(NAK);
}

void CBhtTransfer::OnHeading() {
  switch (TakeHeadingFrame()) {
    case bht::EHeadingCut::TAKEN:
      recordsInFile = 0;
      if (transferCode == TRANSFER_BHT) {
        recordLength = heading.recordLength;
        recordCount = heading.recordCount;
        recordsDone = 0;
        link.Host().SetProgressRange(recordCount);
      } else if (bufferPhase == EBufferPhase::FIRST_DATA) {
        recordLength = heading.recordLength;
        bufferPhase = EBufferPhase::DATA;
        link.Host().SetProgressRange(recordCount);
      }
      ++framesTaken;
      repeatMayCome = false;
      lastAnswerStoredRecord = false;
      SendByte(ACK);
      EotTest();
      break;
    case bht::EHeadingCut::BAD_BCC:
    case bht::EHeadingCut::MALFORMED:
      ++framesTaken;
      lastAnswerStoredRecord = false;
      SendByte(NAK);
      EotTest();
      break;
    case bht::EHeadingCut::INCOMPLETE:  // wait for more bytes
      break;
  }
}

void CBhtTransfer::OnDataFrame() {
  switch (TakeDataFrame()) {
    case bht::EDataCut::TAKEN: {
      ++framesTaken;
      if (repeatMayCome && recordText == lastRecord) {  // the stored record once more
        repeatMayCome = false;
        lastAnswerStoredRecord = true;
        SendByte(ACK);
        EotTest();
        break;
      }
      repeatMayCome = false;
      const bool stored = transferCode == TRANSFER_BHT || bufferPhase == EBufferPhase::DATA;
      if (stored && !StoreRecord()) return;  // the write failure has ended the step
      lastRecord = recordText;
      lastAnswerStoredRecord = true;
      ++recordsInFile;
      if (stored) {
        ++recordsDone;
        link.Host().StepProgress();
      }
      if (recordsInFile >= heading.recordCount) rxState = EReceiveState::WAIT_EOT;
      SendByte(ACK);
      EotTest();
      break;
    }
    case bht::EDataCut::REJECTED:
      ++framesTaken;
      lastAnswerStoredRecord = false;
      SendByte(NAK);
      EotTest();
      break;
    case bht::EDataCut::INCOMPLETE:  // wait for more bytes
      break;
  }
}

// False after a write failure, which it has handled.
bool CBhtTransfer::StoreRecord() {
  if (link.Host().GetBhtUseBuffer()) {
    link.Host().AppendBhtData(recordText, heading.recordLength);
    return true;
  }
  try {
    file.Write(recordText.data(), heading.recordLength);
    return true;
  } catch (const platform::FileError&) {
    WriteFailure();
    return false;
  }
}

// An EOT right behind a frame ends the receive.
void CBhtTransfer::EotTest() {
  if (!rxText.empty() && ByteAt(rxText, 0) == EOT) {
    rxState = EReceiveState::DONE;
    Finish(RESULT_PEER_ENDED);
  }
}

//
// Every announced record is in. An ENQ can only mean that the ACK of the last record was lost:
// it is acknowledged again, so the sender goes on to its EOT (unanswered, it would give up
// with 147 while this side, on its EOT, ended with success). The last record sent again is
// acknowledged again; any other frame gets NAK.
void CBhtTransfer::WaitForEot() {
  const std::uint8_t first = ByteAt(rxText, 0);
  if (first == STX) {
    const bht::EDataCut cut = TakeDataFrame();
    if (cut == bht::EDataCut::INCOMPLETE) return;
    SendByte(cut == bht::EDataCut::TAKEN && recordText == lastRecord ? ACK : NAK);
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
    link.Host().FlushInput();
    rxText.clear();
    SendByte(ACK);
  } else if (first == EOT) {
    link.Host().FlushInput();
    rxText.clear();
    rxState = EReceiveState::DONE;
    SendByte(ACK);  // queued before the worker, seeing the flag, may close the port
    Finish(RESULT_OK);
  }
}

// Inside a closing wait's pumping.
void CBhtTransfer::AwaitClosingEot() {
  // The sender may have been in the middle of a frame when our EOT reached it: its EOT then
  // arrives behind the rest of that frame. Any EOT ends the wait (the outcome is fixed anyway).
  if (rxText.find(static_cast<char>(EOT)) != std::string::npos) {
    SendByte(ACK);
    rxState = EReceiveState::DONE;
    closingEotPending = false;
    finished = true;
  }
  rxText.clear();
}

// A record could not be written: the sender is told ACK, then EOT, and the receive ends with 45.
//
// The wait for the sender's answering EOT is not made here: this handler runs inside the
// channel's arrival notification, and the channel's event thread, blocked in that
// notification, would neither write the ACK and EOT nor deliver the sender's answer while it
// lasted. The receive is marked finished at once, EReceiveState::CLOSING stays open for the
// sender's EOT, and EndReceive on the receive worker waits up to 5 s for it before the port closes.
void CBhtTransfer::WriteFailure() {
  try {
    file.Close();
  } catch (const platform::FileError&) {
  }
  rxState = EReceiveState::CLOSING;
  link.Host().FlushInput();
  rxText.clear();
  SendByte(ACK);
  SendByte(EOT);
  closingEotPending = true;
  Finish(RESULT_FILE_WRITE_FAILED);
}

// The sequencing of the files of a 2099 receive.
void CBhtTransfer::OnBufferBytesArrived() {
  const platform::CMutexLock guard(receiveLock);
  if (transferCode != TRANSFER_BHT_BUFFER) return;
  if (bufferFinished) {
    if (closingEotPending) ArrivedStep();  // the sender's EOT after a write failure
    return;
  }
  if (!firstFilePending && !dataFilesPending) return;
  ArrivedStep();
  if (!finished) return;
  if (result != RESULT_OK) {
    bufferResult = result.load();  // before its flag
    bufferFinished = true;
    return;
  }
  if (firstFilePending) {
    // The first field of the first file's last record announces the records to come.
    const std::size_t n = static_cast<std::size_t>(std::max(heading.fieldLengths[0], 0));
    recordCount = bht::ReadNumber(recordText, 0, n);
    recordsDone = 0;
    firstFilePending = false;
    dataFilesPending = true;
    bufferPhase = EBufferPhase::FIRST_DATA;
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

void CBhtTransfer::StartNextFile() {
  rxState = EReceiveState::WAIT_ENQ;
  finished = false;
  rxText.clear();
  link.Host().FlushInput();
}

// BreakTransmission, the destruction of the control's window.
void CBhtTransfer::BreakReceive() {
  BreakStep step = BreakStep::NONE;
  {
    const platform::CMutexLock guard(receiveLock);
    step = ApplyBreak(true);
  }
  // The pumping and the closing wait run without the lock: the sender's EOT is handled by a
  // nested arrival notification.
  if (step == BreakStep::ENDED) link.Host().PumpMessages();
  if (step == BreakStep::CLOSING) ClosingWait();
}

// Once the receive is armed and its token is set.
bool CBhtTransfer::BreakFromWorker() {
  const platform::CMutexLock guard(receiveLock);
  return ApplyBreak(false) == BreakStep::CLOSING;
}

// On the host's thread or the worker: the break of the armed receive, once per run, whichever
// thread comes first. The host's thread waits for the sender's EOT with the one-shot timeout; the
// worker keeps its own deadline.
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
    case EReceiveState::DONE:
    case EReceiveState::WAIT_ENQ:
      link.Host().FlushInput();
      rxText.clear();
      finished = true;
      bufferFinished = true;
      return BreakStep::ENDED;
    case EReceiveState::FRAMES:
    case EReceiveState::WAIT_EOT:
      if (onHostThread) link.Host().StartTimeout(CLOSING_WAIT_MS);
      link.Host().FlushInput();
      rxText.clear();
      if (rxState == EReceiveState::FRAMES) SendByte(EOT);
      rxState = EReceiveState::CLOSING;
      return BreakStep::CLOSING;
    case EReceiveState::CLOSING:
      return BreakStep::NONE;
  }
  return BreakStep::NONE;
}

// After BreakFromWorker sent this side's EOT: up to 5 s for the sender's EOT, which the handlers on
// the host's thread take.
void CBhtTransfer::WaitOutWorkerBreak() {
  const CLinkDeadline deadline = link.DeadlineIn(CLOSING_WAIT_MS);
  while (!finished.load() && !deadline.HasPassed(link.Now())) {
    link.Host().PumpMessages();
    BrokenPass();
  }
  const platform::CMutexLock guard(receiveLock);
  if (rxState == EReceiveState::CLOSING) rxState = EReceiveState::DONE;
  finished = true;
  bufferFinished = true;
}

// One 10 ms pass of a closing wait after a break. The run's token is set by then, and a wait pass
// for the peer would end at once on every call: the pass is a pause, and the sender's EOT, taken by
// the handlers, is seen after it.
void CBhtTransfer::BrokenPass() { link.Pause(CLOSING_PASS_MS); }

// Up to 5 s for the sender's EOT after a break.
void CBhtTransfer::ClosingWait() {
  while (link.Host().IsTimeoutRunning()) {
    link.Host().PumpMessages();
    if (finished) {
      link.Host().StopTimeout();
      return;
    }
    BrokenPass();
  }
  finished = true;
  bufferFinished = true;
}

}  // namespace pelmora
