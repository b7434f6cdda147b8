#include "ymodem/ymodem_sender.h"

#include <chrono>
#include <filesystem>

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
// The regular-file type bits that mode fields carry with the permission bits.
constexpr std::int32_t REGULAR_FILE_MODE = 0100000;

}  // namespace

// Runs on the worker thread.
bool ReadYModemDataFrame(platform::CFile& file, std::int32_t size, std::int32_t& bytesRead,
                         std::uint8_t number, CByteBuffer& frame) {
  std::uint8_t work[YMODEM_LONG_DATA];
  int count = 0;
  try {
    count = file.Read(work, YMODEM_LONG_DATA);
  } catch (const platform::FileError&) {
    return false;
  }
  if (count < 0) return false;
  bytesRead += count;
  if (count < YMODEM_LONG_DATA && bytesRead < size) return false;
  BuildYModemDataFrame(frame, number, work, count);
  return true;
}

// Runs on the send worker. The whole batch is checked before anything goes out, so that a batch
// with a name too long or a file that cannot be read is refused whole; any failure later (a
// file that can no longer be opened or read) cancels the transfer, so the receiver does not
// wait for ever.
int CYModemSender::Run(const std::string& path, const std::vector<std::string>& batch) {
  files = path.empty() ? batch : std::vector<std::string>{path};
  fileIndex = 0;
  int result = CheckBatch();
  if (result != YMODEM_PHASE_DONE) {
    link.CancelOnLocalFailure();
    return result;
  }
  for (bool firstFile = true;; firstFile = false) {
    if (!firstFile) link.Host().StepProgress();
    blockNumber = 0;
    bytesRead = 0;
    currentPath = files[fileIndex++];
    result = SendOneFile(firstFile);
    file.Close();
    if (result == RESULT_FILE_OPEN_FAILED || result == RESULT_FILE_READ_FAILED) {
      link.CancelOnLocalFailure();
    }
    if (result != YMODEM_PHASE_DONE) return result;
    if (fileIndex == files.size()) return SendEndOfBatch();
  }
}

// Runs on the send worker: every name fits (in bytes) and every file can be opened for reading
// and announced; nothing is sent. An empty list is refused as well.
int CYModemSender::CheckBatch() {
  if (files.empty()) return RESULT_FILE_OPEN_FAILED;
  for (const std::string& entry : files) {
    if (!NameAllowed(YModemSendName(entry))) return RESULT_NAME_REFUSED;
  }
  for (const std::string& entry : files) {
    currentPath = entry;
    header.name = YModemSendName(entry);
    const int result = OpenForSending();
    file.Close();
    if (result != YMODEM_PHASE_DONE) return result;
    if (!YModemHeaderFits(header)) return RESULT_NAME_REFUSED;
  }
  return YMODEM_PHASE_DONE;
}

// Runs on the send worker: the automation surface's 12 bytes, unless the host lets the send
// carry any name that fits block 0 (checked once the size is known).
bool CYModemSender::NameAllowed(const std::string& name) const {
  return link.Host().SendsLongNames() || name.size() <= YMODEM_MAX_NAME;
}

// Runs on the send worker: one file from choosing its name to the answer of its EOT.
int CYModemSender::SendOneFile(bool firstFile) {
  header.name = YModemSendName(currentPath);
  if (!NameAllowed(header.name)) return RESULT_NAME_REFUSED;
  int result = OpenForSending();
  if (result != YMODEM_PHASE_DONE) return result;
  if (!YModemHeaderFits(header)) return RESULT_NAME_REFUSED;
  ReadFileAttributes();
  NoteFileStart();
  link.Host().ResetProgress();
  if (firstFile) {
    result = WaitForFirstC();
    if (result != YMODEM_PHASE_DONE) return result;
  }
  link.Host().SetProgressTotal(header.size / 1024.0);
  link.Host().Refresh();
  BuildYModemHeaderFrame(frame, header);
  result = SendHeader();
  if (result != YMODEM_PHASE_DONE) return result;
  // An empty file has no data block: a block of padding alone would be stored as content by
  // receivers that do not cut files to the announced size.
  if (header.size > 0) {
    result = SendData();
    if (result != YMODEM_PHASE_DONE) return result;
  }
  return SendEndOfFile();
}

// Runs on the send worker. A file of 2 GiB or more cannot be announced in block 0: it is
// refused like a file that cannot be opened, before anything of it is sent.
int CYModemSender::OpenForSending() {
  if (!file.OpenForReading(currentPath)) return RESULT_FILE_OPEN_FAILED;
  try {
    const std::int64_t length = file.GetLength();
    if (length < 0 || length > YMODEM_MAX_FILE_SIZE) return RESULT_FILE_OPEN_FAILED;
    header.size = static_cast<std::int32_t>(length);
    file.SeekToBegin();
  } catch (const platform::FileError&) {
    return RESULT_FILE_OPEN_FAILED;
  }
  return YMODEM_PHASE_DONE;
}

// Runs on the send worker: the modification time and the mode that block 0 carries; unknown
// when the file system does not tell them.
void CYModemSender::ReadFileAttributes() {
  header.time = YMODEM_TIME_UNKNOWN;
  header.mode = YMODEM_MODE_UNKNOWN;
  const std::filesystem::path where(currentPath);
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

// Runs on the send worker: the host hears which file of the batch goes now.
void CYModemSender::NoteFileStart() {
  link.Host().NoteFileStarted({header.name, header.size, static_cast<std::int32_t>(fileIndex),
                               static_cast<std::int32_t>(files.size())});
}

// Runs on the send worker.
bool CYModemSender::TooManySends(int sent) {
  if (sent <= YMODEM_MAX_RETRIES) return false;
  link.CancelOnLocalFailure();
  return true;
}

// Runs on the send worker.
bool CYModemSender::WaitAnswerOrCancel(std::int64_t silenceMs) {
  if (link.WaitUntil(link.AnswerDueAt(silenceMs), CYModemWake::ANY)) return true;
  link.CancelOnAbort();
  return false;
}

// Runs on the send worker. The C stays in rxBuffer; the header wait drops it.
int CYModemSender::WaitForFirstC() {
  for (;;) {
    // Only a request or a CAN can end this wait; no CAN goes out yet on a break.
    if (!link.WaitUntil(link.CanDecidedAt(), CYModemWake::ANY)) return RESULT_ABORTED;
    if (link.PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
    link.RxDropUntil({YMODEM_C, YMODEM_CAN});
    if (link.RxLength() > 0 && link.RxAt(0) == YMODEM_C) return YMODEM_PHASE_DONE;
  }
}

// Runs on the send worker: block 0 until the receiver answers ACK and asks for the data with C
// (or NAK). A C or NAK without the ACK asks for block 0 again; so do receivers that missed it.
int CYModemSender::SendHeader() {
  link.Pump();
  link.Host().FlushInput();
  link.RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_CAN});  // the C that asked for it, and older
  bool acknowledged = false;
  for (int sent = 1;; ++sent) {
    if (TooManySends(sent)) return RESULT_PEER_ENDED;
    link.SendFrame(frame);
    const int result = AwaitHeaderAnswer(acknowledged);
    if (result != YMODEM_PHASE_RESEND) return result;
  }
}

// Runs on the send worker: the answers to one sending of block 0. Requests that arrive
// together count once.
int CYModemSender::AwaitHeaderAnswer(bool& acknowledged) {
  for (;;) {
    if (!WaitAnswerOrCancel(ANSWER_TIMEOUT_MS)) return RESULT_ABORTED;
    switch (link.TakeAnswer(ANSWER_TIMEOUT_MS)) {
      case CYModemAnswer::NONE:
        break;
      case CYModemAnswer::CANCELLED:
        return RESULT_PEER_ENDED;
      case CYModemAnswer::SILENT:
        return YMODEM_PHASE_RESEND;
      case CYModemAnswer::ACK:
        acknowledged = true;
        break;
      case CYModemAnswer::NAK:
      case CYModemAnswer::C:
        if (!acknowledged) {
          link.RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // C and NAK that came with this one
          return YMODEM_PHASE_RESEND;
        }
        link.Host().StepProgress();
        link.Pause(PAUSE_AFTER_HEADER);
        link.RxDropUntil({YMODEM_NAK, YMODEM_CAN});  // further requests for the first block
        return YMODEM_PHASE_DONE;
    }
  }
}

// Runs on the send worker: data blocks, each sent until acknowledged.
int CYModemSender::SendData() {
  for (;;) {
    link.TurnaroundPause(PAUSE_BEFORE_BLOCK);
    link.Pump();
    blockNumber = static_cast<std::uint8_t>(blockNumber + 1);  // 255 wraps to 0
    if (!ReadYModemDataFrame(file, header.size, bytesRead, blockNumber, frame)) {
      return RESULT_FILE_READ_FAILED;
    }
    const int result = SendBlockUntilAcknowledged();
    if (result != YMODEM_PHASE_DONE || bytesRead >= header.size) {
      PayProgress();
      return result;
    }
  }
}

// Runs on the send worker: the progress step of the last acknowledged block. It is taken
// once the next block is on its way, so that the host's repaint does not delay that block.
void CYModemSender::PayProgress() {
  if (!progressOwed) return;
  progressOwed = false;
  link.Host().StepProgress();
}

// Runs on the send worker: one data block until its ACK.
int CYModemSender::SendBlockUntilAcknowledged() {
  const bool firstBlock = blockNumber == 1 && bytesRead <= YMODEM_LONG_DATA;
  for (int sent = 1;; ++sent) {
    if (sent > 1) {
      link.TurnaroundPause(PAUSE_BEFORE_BLOCK);
      link.Pump();
    }
    if (TooManySends(sent)) return RESULT_PEER_ENDED;
    link.SendFrame(frame);
    PayProgress();
    const int result = AwaitDataAnswer(firstBlock);
    if (result != YMODEM_PHASE_RESEND) return result;
  }
}

// Runs on the send worker: NAK asks for the block again; so does C for the first block (a
// receiver's retry before it has seen any data), and so does a silence of ANSWER_TIMEOUT_MS.
int CYModemSender::AwaitDataAnswer(bool firstBlock) {
  for (;;) {
    if (!link.WaitUntil(link.AnswerDueAt(ANSWER_TIMEOUT_MS), CYModemWake::ANY)) {
      link.Host().FlushInput();
      link.CancelOnAbort();
      return RESULT_ABORTED;
    }
    const CYModemAnswer answer = link.TakeAnswer(ANSWER_TIMEOUT_MS);
    switch (answer) {
      case CYModemAnswer::CANCELLED:
        return RESULT_PEER_ENDED;
      case CYModemAnswer::SILENT:
        return YMODEM_PHASE_RESEND;
      case CYModemAnswer::ACK:
        progressOwed = true;
        return YMODEM_PHASE_DONE;
      case CYModemAnswer::NAK:
      case CYModemAnswer::C:
        if (answer == CYModemAnswer::C && !firstBlock) break;
        link.RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // requests that came together count once
        return YMODEM_PHASE_RESEND;
      case CYModemAnswer::NONE:
        break;
    }
  }
}

// Runs on the send worker: the EOT until the receiver takes it.
int CYModemSender::SendEndOfFile() {
  bool acknowledged = false;
  for (int sent = 1;; ++sent) {
    if (TooManySends(sent)) return RESULT_PEER_ENDED;
    link.Pause(PAUSE_BEFORE_EOT);
    link.Pump();
    link.SendByte(YMODEM_EOT);
    const int result = AwaitEndOfFileAnswer(acknowledged);
    if (result != YMODEM_PHASE_RESEND) return result;
  }
}

// Runs on the send worker: ACK takes the EOT; NAK asks for it again (receivers that make sure
// of the end); the C that follows the ACK, or comes alone when the ACK was lost, asks for the
// next block 0 and is consumed here.
int CYModemSender::AwaitEndOfFileAnswer(bool& acknowledged) {
  for (;;) {
    if (!WaitAnswerOrCancel(ANSWER_TIMEOUT_MS)) return RESULT_ABORTED;
    switch (link.TakeAnswer(ANSWER_TIMEOUT_MS)) {
      case CYModemAnswer::CANCELLED:
        return RESULT_PEER_ENDED;
      case CYModemAnswer::SILENT:
        return YMODEM_PHASE_RESEND;
      case CYModemAnswer::C:
        return YMODEM_PHASE_DONE;
      case CYModemAnswer::ACK:
        acknowledged = true;
        break;
      case CYModemAnswer::NAK:
        if (!acknowledged) return YMODEM_PHASE_RESEND;
        break;
      case CYModemAnswer::NONE:
        break;
    }
  }
}

// Runs on the send worker: the empty block 0 until acknowledged; C or NAK asks for it again.
// Every file has been acknowledged by now; a receiver that has already left (some exit as they
// take it) stays silent, and after END_OF_BATCH_SILENCE_MS the batch counts as delivered.
int CYModemSender::SendEndOfBatch() {
  BuildYModemEndOfBatchFrame(frame);
  for (int sent = 1;; ++sent) {
    if (TooManySends(sent)) return RESULT_PEER_ENDED;
    link.Pause(PAUSE_BEFORE_END_OF_BATCH);
    link.Pump();
    link.SendFrame(frame);
    const int result = AwaitEndOfBatchAnswer();
    if (result != YMODEM_PHASE_RESEND) return result;
  }
}

// Runs on the send worker: the answers to one sending of the end-of-batch block.
int CYModemSender::AwaitEndOfBatchAnswer() {
  for (;;) {
    if (!WaitAnswerOrCancel(END_OF_BATCH_SILENCE_MS)) return RESULT_ABORTED;
    switch (link.TakeAnswer(END_OF_BATCH_SILENCE_MS)) {
      case CYModemAnswer::NONE:
        break;
      case CYModemAnswer::SILENT:
        return RESULT_OK;
      case CYModemAnswer::CANCELLED:
        return RESULT_PEER_ENDED;
      case CYModemAnswer::ACK:
        link.Host().StepProgress();
        return RESULT_OK;
      case CYModemAnswer::NAK:
      case CYModemAnswer::C:
        link.RxDropUntil({YMODEM_ACK, YMODEM_CAN});  // requests that came together count once
        return YMODEM_PHASE_RESEND;
    }
  }
}

}  // namespace pelmora
