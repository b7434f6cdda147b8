#include "ymodem/ymodem_sender.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/text.h"

namespace pelmora {

namespace {

// Pauses, in milliseconds.
constexpr std::uint32_t PAUSE_BEFORE_BLOCK = 1;  // turnaround, before each data block
constexpr std::uint32_t PAUSE_BEFORE_EOT = 1;
constexpr std::uint32_t PAUSE_AFTER_HEADER = 100;
constexpr std::uint32_t PAUSE_BEFORE_END_OF_BATCH = 10;

// The send waits this long for an answer before it sends the block (or the EOT) again; the
// resend counts against the retry limit, so a receiver that has gone ends the send.
constexpr std::int64_t ANSWER_TIMEOUT_MS = 10000;
// The end-of-batch block: a receiver that took it may leave without answering (rb does); one
// that did not asks for it again with C or NAK, within about a second of quiet. After this
// much silence the batch counts as delivered.
constexpr std::int64_t END_OF_BATCH_SILENCE_MS = 1500;
// An answer window in which garbage came and no usable answer ends this long after the send
// (a receiver that asks again does so sooner), once the garbage has paused for
// GARBLED_GAP_MS; after GARBLED_WINDOWS such windows in a row the send gives up: the receiver
// answers with something that is no answer (a prompt echoing what it gets, a line at another
// rate).
constexpr std::int64_t GARBLED_WINDOW_MS = 1500;
constexpr std::int64_t GARBLED_GAP_MS = 200;
constexpr int GARBLED_WINDOWS = 3;
// While the first request is awaited, garbage is told to the host at most this often.
constexpr std::int64_t GARBLED_NOTE_MS = 1000;
// The regular-file type bits that mode fields carry with the permission bits.
constexpr std::int32_t REGULAR_FILE_MODE = 0100000;

static_assert(YMODEM_READ_AHEAD <= CArmedFrames::CAPACITY, "every block read ahead can be armed");
static_assert(YMODEM_REFILL_AT < YMODEM_READ_AHEAD, "the worker is woken before the armed run out");

// The name block 0 carries for a path: its last part in the line's text. False when the line's
// text cannot write it.
bool LineName(const std::string& path, std::string& name) {
  return platform::LineTextFromUtf8(YModemSendName(path), name);
}

}  // namespace

// The whole batch is checked before anything goes out, so that a batch with a name too long or
// a file that cannot be read is refused whole; any failure later (a file that can no longer be
// opened or read) cancels the transfer, so the receiver does not wait for ever.
int CYModemSender::Run(const std::string& path, const std::vector<std::string>& batch) {
  files = path.empty() ? batch : std::vector<std::string>{path};
  fileIndex = 0;
  delivered = 0;
  CYModemStep step = CheckBatch();
  if (step.step == EYModemStep::DONE) {
    link.CancelOnLocalFailure();
    return step.result;
  }
  for (bool firstFile = true;; firstFile = false) {
    if (!firstFile) link.Host().StepProgress();
    blockNumber = 0;
    currentPath = files[fileIndex++];
    step = SendOneFile(firstFile);
    file.Close();
    if (step.result == RESULT_FILE_OPEN_FAILED || step.result == RESULT_FILE_READ_FAILED) {
      link.CancelOnLocalFailure();
    }
    if (step.step == EYModemStep::DONE) return step.result;
    if (fileIndex == files.size()) return SendEndOfBatch().result;
  }
}

// Every name can be written in the line's text and fits (in bytes), and every file can be
// opened for reading and announced; nothing is sent. An empty list is refused as well.
CYModemStep CYModemSender::CheckBatch() {
  if (files.empty()) return YModemDone(RESULT_FILE_OPEN_FAILED);
  std::string name;
  for (const std::string& entry : files) {
    if (!LineName(entry, name) || !NameAllowed(name)) return YModemDone(RESULT_NAME_REFUSED);
  }
  for (const std::string& entry : files) {
    currentPath = entry;
    static_cast<void>(LineName(entry, header.name));  // writable: checked above
    const CYModemStep step = OpenForSending();
    file.Close();
    if (step.step == EYModemStep::DONE) return step;
    if (!YModemHeaderFits(header)) return YModemDone(RESULT_NAME_REFUSED);
  }
  return YModemNext();
}

// The automation surface's 12 bytes, unless the host lets the send carry any name that fits
// block 0 (checked once the size is known).
bool CYModemSender::NameAllowed(const std::string& name) const {
  return link.Host().SendsLongNames() || name.size() <= YMODEM_MAX_NAME;
}

// One file from choosing its name to the answer of its EOT.
CYModemStep CYModemSender::SendOneFile(bool firstFile) {
  if (!LineName(currentPath, header.name) || !NameAllowed(header.name)) {
    return YModemDone(RESULT_NAME_REFUSED);
  }
  CYModemStep step = OpenForSending();
  if (step.step == EYModemStep::DONE) return step;
  if (!YModemHeaderFits(header)) return YModemDone(RESULT_NAME_REFUSED);
  ReadFileAttributes();
  NoteFileStart();
  link.Host().ResetProgress();
  if (firstFile) {
    step = WaitForFirstC();
    if (step.step == EYModemStep::DONE) return step;
  }
  link.Host().SetProgressTotal(header.size / 1024.0);
  link.Host().Refresh();
  BuildYModemHeaderFrame(frame, header);
  step = SendHeader();
  if (step.step == EYModemStep::DONE) return step;
  // An empty file has no data block: a block of padding alone would be stored as content by
  // receivers that do not cut files to the announced size.
  if (header.size > 0) {
    step = SendData();
    if (step.step == EYModemStep::DONE) return step;
  }
  return SendEndOfFile();
}

// A file of 2 GiB or more cannot be announced in block 0: it is refused like a file that
// cannot be opened, before anything of it is sent.
CYModemStep CYModemSender::OpenForSending() {
  if (!file.OpenForReading(currentPath)) return YModemDone(RESULT_FILE_OPEN_FAILED);
  try {
    const std::int64_t length = file.GetLength();
    if (length < 0 || length > YMODEM_MAX_FILE_SIZE) return YModemDone(RESULT_FILE_OPEN_FAILED);
    header.size = static_cast<std::int32_t>(length);
    file.SeekToBegin();
  } catch (const platform::FileError&) {
    return YModemDone(RESULT_FILE_OPEN_FAILED);
  }
  return YModemNext();
}

// The modification time and the mode that block 0 carries; unknown when the file system does
// not tell them.
void CYModemSender::ReadFileAttributes() {
  header.time = YMODEM_TIME_UNKNOWN;
  header.mode = YMODEM_MODE_UNKNOWN;
  const std::filesystem::path where = platform::FileSystemPath(currentPath);
  std::error_code error;
  const auto written = std::filesystem::last_write_time(where, error);
  if (!error) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    if (seconds.count() >= 0) header.time = seconds.count();
  }
  const auto status = std::filesystem::status(where, error);
  if (!error) {
    header.mode = REGULAR_FILE_MODE | (static_cast<std::int32_t>(status.permissions()) & 0777);
  }
}

// The host hears which file of the batch goes now.
void CYModemSender::NoteFileStart() {
  link.Host().NoteFileStarted({header.name, header.size, static_cast<std::int32_t>(fileIndex),
                               static_cast<std::int32_t>(files.size())});
}

void CYModemSender::Note(EExchangeNote kind, ERetryCause cause, std::int64_t block) {
  link.Host().NoteExchange({kind, cause, block, header.name});
}

ERetryCause CYModemSender::SilenceCause() const {
  return link.GarbageSeen() > 0 ? ERetryCause::GARBAGE : ERetryCause::TIMEOUT;
}

CYModemStep CYModemSender::GiveUp(ERetryCause cause, std::int64_t block) {
  link.CancelOnLocalFailure();
  Note(EExchangeNote::GAVE_UP, cause, block);
  return YModemDone(RESULT_PEER_UNRESPONSIVE);
}

CYModemStep CYModemSender::CountSend(CSendCount& count, const CYModemStep& why,
                                     std::int64_t block) {
  ++count.sent;
  link.ForgetGarbage();
  if (why.step != EYModemStep::RESEND) return YModemNext();  // the first sending
  count.garbled = why.cause == ERetryCause::GARBAGE ? count.garbled + 1 : 0;
  if (count.sent > YMODEM_MAX_RETRIES || count.garbled >= GARBLED_WINDOWS) {
    return GiveUp(why.cause, block);
  }
  Note(EExchangeNote::RETRY, why.cause, block);
  return YModemNext();
}

// Answers may be taken once the silence is complete, or once an answer window with garbage in
// it is over.
bool CYModemSender::GarbledWindowOver() const {
  return link.GarbageSeen() > 0 && link.Now() >= GarbledWindowEnd();
}

std::int64_t CYModemSender::GarbledWindowEnd() const {
  return std::max(link.LastSentAt() + GARBLED_WINDOW_MS, link.NothingArrivedAt(GARBLED_GAP_MS));
}

bool CYModemSender::WaitAnswerOrCancel(std::int64_t silenceMs) {
  std::int64_t due = link.AnswerDueAt(silenceMs);
  if (link.GarbageSeen() > 0) due = std::min(due, GarbledWindowEnd());
  if (link.WaitUntil(due, CYModemWake::ANY)) return true;
  TakeBackArmed();  // a block the arrival handler is sending goes before the CANs
  link.CancelOnAbort();
  return false;
}

// Otherwise only a request or a CAN can end this wait; no CAN goes out yet on a break. Garbage that
// comes meanwhile is told to the host (a line at another rate garbles every request). The request
// is taken; the header wait does not need it.
CYModemStep CYModemSender::WaitForFirstC() {
  // A C that was already waiting when the line was opened (kept by the host) is the answer.
  if (link.Host().TakePendingPoll() == YMODEM_C) return YModemNext();
  std::int64_t toldAt = link.Now() - GARBLED_NOTE_MS;
  for (;;) {
    const bool waiting = link.RxLength() > 0 && link.RxAt(0) != YMODEM_CAN;
    if (!link.WaitUntil(waiting ? link.Now() : link.CanDecidedAt(), CYModemWake::ANY)) {
      return YModemDone(RESULT_ABORTED);
    }
    const CYModemAnswer answer = link.TakeAnswer(YMODEM_NO_DEADLINE);
    if (answer == CYModemAnswer::CANCELLED) return YModemDone(RESULT_PEER_ENDED);
    if (answer == CYModemAnswer::C) return YModemNext();
    if (link.GarbageSeen() > 0 && link.Now() - toldAt >= GARBLED_NOTE_MS) {
      Note(EExchangeNote::GARBLED, ERetryCause::GARBAGE, -1);
      link.ForgetGarbage();
      toldAt = link.Now();
    }
  }
}

// Block 0 until the receiver answers ACK and asks for the data with C (or NAK). A C or NAK
// without the ACK asks for block 0 again; so do receivers that missed it.
CYModemStep CYModemSender::SendHeader() {
  link.Pump();
  link.Host().FlushInput();
  link.RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_CAN});  // the C that asked for it, and older
  bool acknowledged = false;
  CSendCount count;
  for (CYModemStep step = YModemNext();;) {
    const CYModemStep counted = CountSend(count, step, 0);
    if (counted.step == EYModemStep::DONE) return counted;
    link.SendFrame(frame);
    step = AwaitHeaderAnswer(acknowledged);
    if (step.step != EYModemStep::RESEND) return step;
  }
}

// The answers to one sending of block 0. Requests that arrive together count once.
CYModemStep CYModemSender::AwaitHeaderAnswer(bool& acknowledged) {
  for (;;) {
    if (!WaitAnswerOrCancel(ANSWER_TIMEOUT_MS)) return YModemDone(RESULT_ABORTED);
    const CYModemAnswer answer = link.TakeAnswer(ANSWER_TIMEOUT_MS);
    switch (answer) {
      case CYModemAnswer::NONE:
        if (GarbledWindowOver()) {
          return YModemResend(ERetryCause::GARBAGE);
        }
        break;
      case CYModemAnswer::CANCELLED:
        return YModemDone(RESULT_PEER_ENDED);
      case CYModemAnswer::SILENT:
        return YModemResend(SilenceCause());
      case CYModemAnswer::ACK:
        acknowledged = true;
        break;
      case CYModemAnswer::NAK:
      case CYModemAnswer::C:
        if (!acknowledged) {
          link.RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // C and NAK that came with this one
          return YModemResend(answer == CYModemAnswer::NAK ? ERetryCause::REFUSED
                                                           : ERetryCause::SEQUENCE);
        }
        link.Host().StepProgress();
        link.Pause(PAUSE_AFTER_HEADER);
        link.RxDropUntil({YMODEM_NAK, YMODEM_CAN});  // further requests for the first block
        return YModemNext();
    }
  }
}

// Data blocks, each sent until acknowledged. The blocks after the first are read ahead while
// those before them are on the wire, so an ACK only releases bytes already built. A failed read
// ends the send only once the blocks before it are acknowledged, after the turnaround; until
// then they are resent as asked, and a cancel, a break or a give-up ends the send with its own
// result.
CYModemStep CYModemSender::SendData() {
  readAhead.Begin(file, header.size);
  readAhead.Fill();
  nextOnWire = false;
  for (bool firstBlock = true;; firstBlock = false) {
    link.TurnaroundPause(PAUSE_BEFORE_BLOCK);
    link.Pump();
    if (!readAhead.HasNext()) return YModemDone(RESULT_FILE_READ_FAILED);
    TakeNextBlock();
    const CYModemStep step = SendBlockUntilAcknowledged(firstBlock, nextOnWire);
    const bool fileSent = !readAhead.HasNext() && readAhead.Tail() == ENextBlock::END_OF_FILE;
    if (step.step == EYModemStep::DONE || fileSent) {
      PayProgress();
      return step;
    }
  }
}

void CYModemSender::TakeNextBlock() {
  readAhead.Advance();
  blockNumber = readAhead.WireNumber();
}

// Where no turnaround pause comes before a block, the blocks read ahead are left to the arrival
// handler, which sends each as soon as the ACK for the one before it arrives alone.
void CYModemSender::ArmAhead() {
  if (link.Host().TurnaroundMilliseconds(PAUSE_BEFORE_BLOCK) != 0) return;
  readAhead.ArmWaiting([this](const CByteBuffer& frame) { return link.ArmOnAck(frame); });
  link.SetMoreToArm(readAhead.Tail() == ENextBlock::READY);
}

std::int32_t CYModemSender::TakeBackArmed() {
  const std::int32_t went = link.TakeBackArmedBlocks();
  readAhead.Disarmed();
  return went;
}

// The progress steps of the acknowledged blocks, as one step (one repaint at most). They are
// taken once the next block is on its way, so that the host's repaint does not delay that
// block.
void CYModemSender::PayProgress() {
  if (progressOwed == 0) return;
  link.Host().StepProgressBy(progressOwed);
  progressOwed = 0;
}

// One data block until its ACK (onWire: the arrival handler has already sent it). Each time it
// goes, the blocks after it are read ahead as far as there is room.
CYModemStep CYModemSender::SendBlockUntilAcknowledged(bool firstBlock, bool onWire) {
  CSendCount count;
  for (CYModemStep step = YModemNext();;) {
    if (step.step == EYModemStep::RESEND) {
      link.TurnaroundPause(PAUSE_BEFORE_BLOCK);
      link.Pump();
    }
    const CYModemStep counted = CountSend(count, step, blockNumber);
    if (counted.step == EYModemStep::DONE) return counted;
    if (!onWire) link.SendFrame(readAhead.Wire());
    onWire = false;
    readAhead.Fill();
    ArmAhead();
    PayProgress();
    step = AwaitDataAnswer(firstBlock);
    if (step.step != EYModemStep::RESEND) return step;
  }
}

// NAK asks for the block again; so does C for the first block (a receiver's retry before it has
// seen any data), and so does a silence of ANSWER_TIMEOUT_MS. ACKs the arrival handler took have
// sent the blocks after this one already; the worker is woken for them once few are left armed.
CYModemStep CYModemSender::AwaitDataAnswer(bool firstBlock) {
  for (;;) {
    if (!WaitAnswerOrCancel(ANSWER_TIMEOUT_MS)) {
      link.Host().FlushInput();
      return YModemDone(RESULT_ABORTED);
    }
    // The arrival handler takes an ACK only when nothing else waits, so what arrived after it
    // is the next block's answer and stays for that block's wait.
    const std::int32_t went = link.TakeGoneBlocks();
    if (went > 0) return Acknowledged(went);
    const CYModemAnswer answer = link.TakeAnswer(ANSWER_TIMEOUT_MS);
    switch (answer) {
      case CYModemAnswer::CANCELLED:
        return Settle(YModemDone(RESULT_PEER_ENDED));
      case CYModemAnswer::SILENT:
        return Settle(YModemResend(SilenceCause()));
      case CYModemAnswer::ACK:
        return Acknowledged(TakeBackArmed());
      case CYModemAnswer::NAK:
      case CYModemAnswer::C:
        if (answer == CYModemAnswer::C && !firstBlock) break;
        link.RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // requests that came together count once
        return Settle(YModemResend(answer == CYModemAnswer::NAK ? ERetryCause::REFUSED
                                                                : ERetryCause::SEQUENCE));
      case CYModemAnswer::NONE:
        if (GarbledWindowOver()) return Settle(YModemResend(ERetryCause::GARBAGE));
        break;
    }
  }
}

// Each block the arrival handler sent went on the ACK of the block before it: all but the last
// of them are acknowledged as well, and the last is on the wire. The handler took the progress
// step of each ACK it answered; without it, the worker took the ACK itself.
CYModemStep CYModemSender::Acknowledged(std::int32_t went) {
  if (went == 0) ++progressOwed;
  for (std::int32_t i = 1; i < went; ++i) TakeNextBlock();
  nextOnWire = went > 0;
  return YModemNext();
}

// The data wait ends with step, the worker's reading of what it took, unless armed blocks went
// meanwhile: then the receiver's ACKs came first and the last of them is on the wire (a run
// that ends keeps its end).
CYModemStep CYModemSender::Settle(const CYModemStep& step) {
  const std::int32_t went = TakeBackArmed();
  if (went == 0 || step.step == EYModemStep::DONE) return step;
  return Acknowledged(went);
}

// The EOT until the receiver takes it.
CYModemStep CYModemSender::SendEndOfFile() {
  bool acknowledged = false;
  int quietAfterAck = 0;
  CSendCount count;
  for (CYModemStep step = YModemNext();;) {
    const CYModemStep counted = CountSend(count, step, -1);
    if (counted.step == EYModemStep::DONE) return counted;
    link.Pause(PAUSE_BEFORE_EOT);
    link.Pump();
    link.SendByte(YMODEM_EOT);
    step = AwaitEndOfFileAnswer(acknowledged, quietAfterAck);
    if (step.step != EYModemStep::RESEND) return step;
  }
}

// ACK takes the EOT; NAK asks for it again (receivers that make sure of the end); the C that
// follows the ACK, or comes alone when the ACK was lost, asks for the next block 0 and is
// consumed here. An ACK and then no request within the answer time: the file is delivered.
// After the last file the receiver wants nothing more; with files left its request may have
// been lost, and the EOT goes once more (a receiver answers a repeated EOT again) before the
// send takes it that the receiver has stopped.
CYModemStep CYModemSender::AwaitEndOfFileAnswer(bool& acknowledged, int& quietAfterAck) {
  for (;;) {
    if (!WaitAnswerOrCancel(ANSWER_TIMEOUT_MS)) return YModemDone(RESULT_ABORTED);
    const CYModemAnswer answer = link.TakeAnswer(ANSWER_TIMEOUT_MS);
    switch (answer) {
      case CYModemAnswer::CANCELLED:
        return YModemDone(RESULT_PEER_ENDED);
      case CYModemAnswer::SILENT:
      case CYModemAnswer::NONE:
        if (answer == CYModemAnswer::NONE && !(GarbledWindowOver())) {
          break;
        }
        if (acknowledged && (fileIndex == files.size() || ++quietAfterAck > 1)) {
          return AfterLastAnswer(fileIndex == files.size());
        }
        acknowledged = false;
        return YModemResend(answer == CYModemAnswer::SILENT ? SilenceCause()
                                                            : ERetryCause::GARBAGE);
      case CYModemAnswer::C:
        ++delivered;
        Note(EExchangeNote::FILE_DELIVERED, ERetryCause::NONE, -1);
        return YModemNext();
      case CYModemAnswer::ACK:
        acknowledged = true;
        break;
      case CYModemAnswer::NAK:
        if (!acknowledged) return YModemResend(ERetryCause::REFUSED);
        break;
    }
  }
}

// The EOT was acknowledged and no request for the next block 0 came. The file is delivered.
// After the last file the batch is done: a receiver of one file (XModem) leaves it there, and
// its end-of-batch block would only be text to whatever listens next. With files left, the
// receiver has stopped: the send gives up.
CYModemStep CYModemSender::AfterLastAnswer(bool lastFile) {
  ++delivered;
  Note(EExchangeNote::FILE_DELIVERED, ERetryCause::NONE, -1);
  if (!lastFile) return GiveUp(ERetryCause::TIMEOUT, -1);
  Note(EExchangeNote::NO_NEXT_REQUEST, ERetryCause::NONE, -1);
  return YModemDone(RESULT_OK);
}

// The empty block 0 until acknowledged; C or NAK asks for it again. Every file has been
// acknowledged by now; a receiver that has already left (some exit as they take it) stays
// silent, and after END_OF_BATCH_SILENCE_MS the batch counts as delivered.
CYModemStep CYModemSender::SendEndOfBatch() {
  BuildYModemEndOfBatchFrame(frame);
  header = CYModemHeader{};
  CSendCount count;
  for (CYModemStep step = YModemNext();;) {
    const CYModemStep counted = CountSend(count, step, 0);
    if (counted.step == EYModemStep::DONE) return counted;
    link.Pause(PAUSE_BEFORE_END_OF_BATCH);
    link.Pump();
    link.SendFrame(frame);
    step = AwaitEndOfBatchAnswer();
    if (step.step != EYModemStep::RESEND) return step;
  }
}

// The answers to one sending of the end-of-batch block.
CYModemStep CYModemSender::AwaitEndOfBatchAnswer() {
  for (;;) {
    if (!WaitAnswerOrCancel(END_OF_BATCH_SILENCE_MS)) return YModemDone(RESULT_ABORTED);
    const CYModemAnswer answer = link.TakeAnswer(END_OF_BATCH_SILENCE_MS);
    switch (answer) {
      case CYModemAnswer::NONE:
        // Garbage and then quiet: no request for the block again either.
        if (GarbledWindowOver()) {
          return YModemDone(RESULT_OK);
        }
        break;
      case CYModemAnswer::SILENT:
        return YModemDone(RESULT_OK);
      case CYModemAnswer::CANCELLED:
        return YModemDone(RESULT_PEER_ENDED);
      case CYModemAnswer::ACK:
        link.Host().StepProgress();
        return YModemDone(RESULT_OK);
      case CYModemAnswer::NAK:
      case CYModemAnswer::C:
        link.RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // requests that came together count once
        return YModemResend(answer == CYModemAnswer::NAK ? ERetryCause::REFUSED
                                                         : ERetryCause::SEQUENCE);
    }
  }
}

}  // namespace pelmora
