#include "xmodem/xmodem_sender.h"

#include <algorithm>
#include <filesystem>

namespace pelmora {

namespace {

constexpr std::uint32_t PAUSE_BEFORE_BLOCK = 1;  // turnaround, before each data block
// Progress: one step per this many data bytes acknowledged (a short block).
constexpr std::int32_t PROGRESS_STEP_BYTES = XMODEM_SHORT_DATA;

}  // namespace

// A file that cannot be opened is refused before anything is sent; the CANs then tell a
// receiver that already waits.
int CXModemSender::Run(const std::string& path, std::int32_t blockSize) {
  blockNumber = 0;
  bytesRead = 0;
  longBlocks = blockSize == XMODEM_SHORT_DATA ? XMODEM_SHORT_DATA : XMODEM_LONG_DATA;
  int result = OpenForSending(path);
  if (result == RESULT_OK) result = WaitForRequest();
  if (result == RESULT_OK) result = SendData();
  if (result == RESULT_OK) result = SendEndOfFile();
  file.Close();
  if (result == RESULT_FILE_OPEN_FAILED || result == RESULT_FILE_READ_FAILED) {
    link.CancelOnLocalFailure();
  }
  return result;
}

int CXModemSender::OpenForSending(const std::string& path) {
  if (!file.OpenForReading(path)) return RESULT_FILE_OPEN_FAILED;
  try {
    fileSize = file.GetLength();
    file.SeekToBegin();
  } catch (const platform::FileError&) {
    return RESULT_FILE_OPEN_FAILED;
  }
  if (fileSize < 0) return RESULT_FILE_OPEN_FAILED;
  link.Host().NoteFileStarted({std::filesystem::path(path).filename().string(), fileSize, 1, 1});
  link.Host().SetProgressTotal(static_cast<double>(fileSize) / PROGRESS_STEP_BYTES);
  link.Host().ResetProgress();
  link.Host().Refresh();
  return RESULT_OK;
}

// The first C or NAK decides the check; what came with it (a receiver that asked more than
// once before we started) is dropped, so that none of it is taken as the answer to the first
// block. Only a request or a CAN ends this wait; no CAN goes out yet on a break.
int CXModemSender::WaitForRequest() {
  for (;;) {
    if (!link.WaitUntil(link.CanDecidedAt(), CXModemWake::ANY)) return RESULT_ABORTED;
    if (link.PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
    link.RxDropUntil({XMODEM_C, XMODEM_NAK, XMODEM_CAN});
    if (link.RxLength() == 0 || link.RxAt(0) == XMODEM_CAN) continue;
    check = link.RxAt(0) == XMODEM_C ? CXModemCheck::CRC16 : CXModemCheck::CHECKSUM;
    link.RxDropUntil({XMODEM_CAN});  // nothing before the first block answers it
    return RESULT_OK;
  }
}

// Data blocks, each sent until acknowledged. An empty file has none: the EOT follows at once.
int CXModemSender::SendData() {
  while (bytesRead < fileSize) {
    link.TurnaroundPause(PAUSE_BEFORE_BLOCK);
    link.Pump();
    blockNumber = static_cast<std::uint8_t>(blockNumber + 1);  // 255 wraps to 0
    if (!ReadNextFrame()) return RESULT_FILE_READ_FAILED;
    const int result = SendBlockUntilAcknowledged();
    if (result != RESULT_OK) return result;
    for (std::int32_t step = 0; step < frameData; step += PROGRESS_STEP_BYTES) {
      link.Host().StepProgress();
    }
  }
  return RESULT_OK;
}

std::int32_t CXModemSender::NextBlockLength() const {
  if (check == CXModemCheck::CHECKSUM || longBlocks == XMODEM_SHORT_DATA) return XMODEM_SHORT_DATA;
  return fileSize - bytesRead > XMODEM_LONG_DATA - XMODEM_SHORT_DATA ? XMODEM_LONG_DATA
                                                                     : XMODEM_SHORT_DATA;
}

// frame := the next block read from the file. False on a read error, or on a short read
// before the end the file had when it was opened (it was shortened meanwhile).
bool CXModemSender::ReadNextFrame() {
  const std::int32_t n = NextBlockLength();
  const std::int32_t wanted =
      static_cast<std::int32_t>(std::min<std::int64_t>(n, fileSize - bytesRead));
  std::uint8_t work[XMODEM_LONG_DATA];
  int count = 0;
  try {
    count = file.Read(work, wanted);
  } catch (const platform::FileError&) {
    return false;
  }
  if (count != wanted) return false;
  bytesRead += count;
  frameData = count;
  BuildXModemDataFrame(frame, blockNumber, work, count, n, check);
  return true;
}

bool CXModemSender::TooManySends(int sent) {
  if (sent <= XMODEM_MAX_RETRIES) return false;
  link.CancelOnLocalFailure();
  return true;
}

bool CXModemSender::WaitAnswerOrCancel() {
  if (link.WaitUntil(link.AnswerDueAt(XMODEM_ANSWER_TIMEOUT_MS), CXModemWake::ANY)) return true;
  link.CancelOnAbort();
  return false;
}

int CXModemSender::SendBlockUntilAcknowledged() {
  const bool firstBlock = blockNumber == 1 && bytesRead <= XMODEM_LONG_DATA;
  for (int sent = 1;; ++sent) {
    if (sent > 1) {
      link.TurnaroundPause(PAUSE_BEFORE_BLOCK);
      link.Pump();
    }
    if (TooManySends(sent)) return RESULT_PEER_ENDED;
    link.SendFrame(frame);
    const CXModemOutcome outcome = AwaitDataAnswer(firstBlock);
    if (outcome != CXModemOutcome::RESEND) return ResultOf(outcome);
  }
}

// NAK asks for the block again; so does the receiver's first request repeated while the first
// block is out (it missed it), and so does a silence of XMODEM_ANSWER_TIMEOUT_MS.
CXModemOutcome CXModemSender::AwaitDataAnswer(bool firstBlock) {
  for (;;) {
    if (!WaitAnswerOrCancel()) return CXModemOutcome::ABORTED;
    const CXModemAnswer answer = link.TakeAnswer(XMODEM_ANSWER_TIMEOUT_MS);
    switch (answer) {
      case CXModemAnswer::CANCELLED:
        return CXModemOutcome::PEER_ENDED;
      case CXModemAnswer::SILENT:
        return CXModemOutcome::RESEND;
      case CXModemAnswer::ACK:
        return CXModemOutcome::ACCEPTED;
      case CXModemAnswer::NAK:
      case CXModemAnswer::C:
        if (answer == CXModemAnswer::C && !firstBlock) break;
        link.RxDropUntil({XMODEM_ACK, XMODEM_CAN});  // requests that came together count once
        return CXModemOutcome::RESEND;
      case CXModemAnswer::NONE:
        break;
    }
  }
}

// The EOT until the receiver acknowledges it; its ACK ends the send (XModem has no next file).
int CXModemSender::SendEndOfFile() {
  for (int sent = 1;; ++sent) {
    if (TooManySends(sent)) return RESULT_PEER_ENDED;
    link.Pump();
    link.SendByte(XMODEM_EOT);
    const CXModemOutcome outcome = AwaitEndOfFileAnswer();
    if (outcome != CXModemOutcome::RESEND) return ResultOf(outcome);
  }
}

// NAK asks for the EOT again (receivers that make sure of the end do so once); so does silence.
CXModemOutcome CXModemSender::AwaitEndOfFileAnswer() {
  for (;;) {
    if (!WaitAnswerOrCancel()) return CXModemOutcome::ABORTED;
    switch (link.TakeAnswer(XMODEM_ANSWER_TIMEOUT_MS)) {
      case CXModemAnswer::CANCELLED:
        return CXModemOutcome::PEER_ENDED;
      case CXModemAnswer::SILENT:
      case CXModemAnswer::NAK:
        return CXModemOutcome::RESEND;
      case CXModemAnswer::ACK:
        return CXModemOutcome::ACCEPTED;
      case CXModemAnswer::C:
      case CXModemAnswer::NONE:
        break;
    }
  }
}

}  // namespace pelmora
