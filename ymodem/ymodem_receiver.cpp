#include "ymodem/ymodem_receiver.h"

#include <algorithm>

#include "platform/text.h"

namespace pelmora {

namespace {

// Pauses, in milliseconds.
constexpr std::uint32_t PAUSE_LONG = 100;       // around block 0, the EOT, the batch end
constexpr std::uint32_t PAUSE_BEFORE_ACK = 10;  // turnaround, before each data ACK

// The handshake sends C this often while nothing arrives.
constexpr std::int64_t HANDSHAKE_PROMPT_MS = 200;
// After a bad block the receive drops what arrives until no byte has come for this long: a
// sender waits for the answer once its block is out, so the rest of a misaligned block or of
// noise has passed by then. Much longer would cost every damaged block on a noisy line as much.
// A block begun and not completed for this long is given up as well.
constexpr std::int64_t PURGE_QUIET_MS = 250;
// Dropping bytes until the line is quiet ends after this long even on a line that never is.
constexpr std::int64_t PURGE_LIMIT_MS = 10000;

// A reduced name that would not name a file inside the receive directory.
bool IsUnusableName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

// A local failure (a file that cannot be created or written, the file limit) cancels the
// transfer, so the sender does not wait for ever.
int CYModemReceiver::Run(const std::string& directory) {
  files.clear();
  if (directory.size() < 2) return RESULT_NOT_HANDLED;
  expectedBlock = 0;
  CYModemStep step = ReceiveHandshake();
  if (step.step == EYModemStep::DONE) return step.result;
  link.Pause(PAUSE_LONG);  // the sender's block 0 is on its way
  for (;;) {
    step = ReceiveOneFile(directory);
    if (step.step == EYModemStep::DONE) {
      file.Close();
      if (step.result == RESULT_FILE_OPEN_FAILED || step.result == RESULT_FILE_WRITE_FAILED) {
        link.CancelOnLocalFailure();
      }
      return step.result;
    }
    step = CommitFile();
    if (step.step == EYModemStep::DONE) return step.result;
  }
}

// One file from its block 0 to its EOT; DONE with RESULT_OK for the end of the batch.
CYModemStep CYModemReceiver::ReceiveOneFile(const std::string& directory) {
  bytesWritten = 0;
  CYModemStep step = ReceiveHeader();
  if (step.step == EYModemStep::NEXT) step = AnswerHeader(directory);
  if (step.step == EYModemStep::NEXT) step = ReceiveData();
  if (step.step == EYModemStep::NEXT) step = ReceiveEndOfFile();
  return step;
}

// Durable and under its final name (which the host may have chosen) before the file counts.
CYModemStep CYModemReceiver::CommitFile() {
  const int result = link.Host().CommitReceiveFile(file, currentPath, header.time);
  if (result != RESULT_OK) {
    link.CancelOnLocalFailure();
    return YModemDone(result);
  }
  files.push_back(currentPath);
  if (static_cast<std::int32_t>(files.size()) >= YMODEM_RECEIVE_LIMIT) {
    link.CancelOnLocalFailure();
    return YModemDone(RESULT_ABORTED);
  }
  return YModemNext();
}

// C about every 200 ms while the line is quiet, until a block begins. Bytes that begin no block
// are dropped; while they keep coming no C goes out, so that a block 0 damaged in its first
// byte is asked for again only once it has passed.
CYModemStep CYModemReceiver::ReceiveHandshake() {
  for (bool first = true;; first = false) {
    const std::int64_t prompt = link.LineSilentAt(HANDSHAKE_PROMPT_MS);
    if (!link.WaitUntil(first ? link.Now() : std::min(prompt, link.CanDecidedAt()),
                        CYModemWake::ANY)) {
      link.CancelOnAbort();
      return YModemDone(RESULT_ABORTED);
    }
    if (link.PeerCancelled()) return YModemDone(RESULT_PEER_ENDED);
    link.RxDropUntil({YMODEM_SOH, YMODEM_STX, YMODEM_CAN});
    if (link.RxLength() > 0 && YModemDataLength(link.RxAt(0)) != 0) return YModemNext();
    if (first || link.LineSilentFor(HANDSHAKE_PROMPT_MS)) link.SendByte(YMODEM_C);
  }
}

bool CYModemReceiver::WaitPassOrCancel() {
  if (link.WaitUntil(NextLookAt(), CYModemWake::BLOCK)) return true;
  link.CancelOnAbort();
  return false;
}

std::int64_t CYModemReceiver::NextLookAt() {
  std::int32_t n = 0;
  switch (link.ExamineFront(n)) {
    case CYModemFront::EMPTY:
      if (link.BlockStartKept()) return link.NothingArrivedAt(PURGE_QUIET_MS);
      return link.LineSilentAt(YMODEM_QUIET_MS);
    case CYModemFront::PARTIAL_BLOCK:
      return link.NothingArrivedAt(PURGE_QUIET_MS);
    case CYModemFront::LONE_CAN:
      return link.LoneCanDamageAt();
    case CYModemFront::BLOCK:
    case CYModemFront::EOT:
    case CYModemFront::CANCEL:
    case CYModemFront::OTHER:
      break;
  }
  return link.Now();
}

// Drops everything that arrives until no byte has come for PURGE_QUIET_MS, or until a block
// start arrives after a quiet gap (a sender that resent by itself); that block is kept.
CYModemReceiver::EPurge CYModemReceiver::PurgeUntilQuiet() {
  const std::int64_t start = link.Host().NowMilliseconds();
  link.RxClear();
  for (;;) {
    const std::int64_t quiet = link.NothingArrivedAt(PURGE_QUIET_MS);
    if (!link.WaitUntil(std::min(quiet, start + PURGE_LIMIT_MS), CYModemWake::RESYNC)) {
      link.CancelOnAbort();
      return EPurge::ABORTED;
    }
    if (link.KeepResyncBlockElseClear()) return EPurge::KEPT_BLOCK;
    if (link.NothingArrivedFor(PURGE_QUIET_MS) ||
        link.Host().NowMilliseconds() - start >= PURGE_LIMIT_MS) {
      return EPurge::QUIET;
    }
  }
}

ERetryCause CYModemReceiver::BadBlockCause(std::int32_t n) {
  std::uint8_t number = 0;
  return link.CheckFrontBlock(n, number) ? ERetryCause::SEQUENCE : ERetryCause::CRC;
}

// With purge the line is first let go quiet (what arrives meanwhile is dropped); then prompt
// asks again, unless a resent block came by itself. Giving up is this side's decision, not
// the peer's: the peer is told with the cancel.
CYModemStep CYModemReceiver::Retry(int& retries, std::uint8_t prompt, bool purge, ERetryCause cause,
                                   std::int64_t block) {
  if (++retries > YMODEM_MAX_RETRIES) {
    link.CancelOnLocalFailure();
    link.Host().NoteExchange({EExchangeNote::GAVE_UP, cause, block, header.name});
    return YModemDone(RESULT_PEER_UNRESPONSIVE);
  }
  link.Host().NoteExchange({EExchangeNote::RETRY, cause, block, header.name});
  if (purge) {
    const EPurge purged = PurgeUntilQuiet();
    if (purged == EPurge::ABORTED) return YModemDone(RESULT_ABORTED);
    if (purged == EPurge::KEPT_BLOCK) return YModemWait();
  }
  link.SendByte(prompt);
  return YModemWait();
}

// Waits for a good block 0 (number 0, 128 or 1024 data bytes) and takes its fields; DONE with
// RESULT_OK for the end-of-batch block.
CYModemStep CYModemReceiver::ReceiveHeader() {
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (!WaitPassOrCancel()) return YModemDone(RESULT_ABORTED);
    const CYModemFront front = link.ExamineFront(n);
    const CYModemStep step = OnHeaderFront(front, n, retries);
    if (step.step != EYModemStep::WAIT) return step;
  }
}

// One look at the front while block 0 is awaited. Anything else that looks like a block (a bad
// CRC, another number) is let pass and block 0 asked for again with C; a repeated EOT of the
// previous file (our answer was lost) is answered again.
CYModemStep CYModemReceiver::OnHeaderFront(CYModemFront front, std::int32_t n, int& retries) {
  switch (front) {
    case CYModemFront::BLOCK:
      if (link.CheckFrontBlock(n, receivedBlock) && receivedBlock == 0) return TakeHeader(n);
      return Retry(retries, YMODEM_C, true, BadBlockCause(n), 0);
    case CYModemFront::CANCEL:
      link.CancelOnPeer();
      return YModemDone(RESULT_PEER_ENDED);
    case CYModemFront::EOT:
      link.RxRemoveFront(1);
      if (!files.empty()) {
        link.SendByte(YMODEM_ACK);
        link.SendByte(YMODEM_C);
      }
      return YModemWait();
    case CYModemFront::OTHER:
      link.RxRemoveFront(1);
      link.RxDropUntil({YMODEM_SOH, YMODEM_STX, YMODEM_EOT, YMODEM_CAN});
      return YModemWait();
    case CYModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return YModemWait();
      return Retry(retries, YMODEM_C, true, ERetryCause::GARBAGE, 0);
    case CYModemFront::EMPTY:
      if (!link.LineSilentFor(YMODEM_QUIET_MS)) return YModemWait();
      return Retry(retries, YMODEM_C, false, ERetryCause::TIMEOUT, 0);
    case CYModemFront::LONE_CAN:
      break;
  }
  return YModemWait();
}

// The good block 0 at the front.
CYModemStep CYModemReceiver::TakeHeader(std::int32_t n) {
  if (link.FrontIsEndOfBatch()) {
    link.Pause(PAUSE_LONG);
    link.SendByte(YMODEM_ACK);
    link.Pause(PAUSE_LONG);
    return YModemDone(RESULT_OK);
  }
  header = link.ParseFrontHeader(n);
  link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  return YModemNext();
}

// Creates the announced file, then accepts block 0 and asks for the data. A file that cannot be
// created is refused before the sender sends any of it. A header without a size is told to
// the host: the file ends where the sender's last block ends, padding and all.
CYModemStep CYModemReceiver::AnswerHeader(const std::string& directory) {
  link.Host().NoteFileStarted(
      {header.name, header.size, static_cast<std::int32_t>(files.size()) + 1, 0});
  if (header.size == YMODEM_SIZE_UNKNOWN) {
    link.Host().NoteExchange({EExchangeNote::SIZE_NOT_GIVEN, ERetryCause::NONE, 0, header.name});
  }
  const CYModemStep step = OpenForReceiving(directory);
  if (step.step == EYModemStep::DONE) return step;
  expectedBlock = static_cast<std::uint8_t>(receivedBlock + 1);
  link.SendByte(YMODEM_ACK);
  link.SendByte(YMODEM_C);
  return YModemNext();
}

// The one place where a received file is opened. A name that reduces to nothing, "." or ".."
// would not name a file inside the directory: nothing is created. A name received before in
// this batch is received again and replaces the file.
CYModemStep CYModemReceiver::OpenForReceiving(const std::string& directory) {
  currentPath = platform::JoinPath(directory, platform::Utf8FromLineText(header.name));
  if (IsUnusableName(header.name)) return YModemDone(RESULT_FILE_OPEN_FAILED);
  if (!link.Host().OpenReceiveFile(file, currentPath)) return YModemDone(RESULT_FILE_OPEN_FAILED);
  link.Host().SetProgressTotal(header.size == YMODEM_SIZE_UNKNOWN ? 0.0 : header.size / 1024.0);
  link.Host().ResetProgress();
  return YModemNext();
}

// Data blocks until the announced size is written (or, for a file of unknown size, until the
// sender confirms its EOT).
CYModemStep CYModemReceiver::ReceiveData() {
  CDataState state;
  state.sizeKnown = header.size != YMODEM_SIZE_UNKNOWN;
  std::int32_t n = 0;
  for (;;) {
    ArmAck(state);
    const bool goOn = WaitKeepingAck();
    state.ackSent = link.TakeBackAck();
    if (!goOn) return AbortData(state);
    const CYModemFront front = link.ExamineFront(n);
    if (front != CYModemFront::EMPTY) state.headerRepeated = false;
    const CYModemStep step = OnDataFront(front, n, state);
    if (step.step != EYModemStep::WAIT) return step;
  }
}

// Armed for each block only once the block before it is written: a write that fails ends the
// receive before another block is answered. Not near the largest size a file of unknown size
// may reach, where the worker refuses the block instead.
void CYModemReceiver::ArmAck(const CDataState& state) {
  if (link.Host().TurnaroundMilliseconds(PAUSE_BEFORE_ACK) != 0) return;
  if (!state.sizeKnown && bytesWritten > YMODEM_MAX_FILE_SIZE - YMODEM_LONG_DATA) return;
  link.ArmAckFor(expectedBlock);
}

bool CYModemReceiver::WaitKeepingAck() {
  for (;;) {
    if (!link.WaitUntil(NextLookAt(), CYModemWake::BLOCK)) return false;
    if (!link.AckArmed() || link.RxLength() != 0 || link.Now() >= NextLookAt()) return true;
  }
}

CYModemStep CYModemReceiver::AbortData(CDataState& state) {
  std::int32_t n = 0;
  if (state.ackSent && link.ExamineFront(n) == CYModemFront::BLOCK) OnDataBlock(n, state);
  link.CancelOnAbort();
  return YModemDone(RESULT_ABORTED);
}

// One look at the front during the data. Damaged bytes are let pass until the line is quiet
// and answered with NAK.
CYModemStep CYModemReceiver::OnDataFront(CYModemFront front, std::int32_t n, CDataState& state) {
  switch (front) {
    case CYModemFront::EMPTY:
      return OnDataSilence(state);
    case CYModemFront::CANCEL:
      link.CancelOnPeer();
      return YModemDone(RESULT_PEER_ENDED);
    case CYModemFront::EOT:
      return OnDataEot(state);
    case CYModemFront::OTHER:
      return Retry(state.retries, YMODEM_NAK, true, ERetryCause::GARBAGE, expectedBlock);
    case CYModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return YModemWait();
      return Retry(state.retries, YMODEM_NAK, true, ERetryCause::GARBAGE, expectedBlock);
    case CYModemFront::BLOCK:
      return OnDataBlock(n, state);
    case CYModemFront::LONE_CAN:
      break;
  }
  return YModemWait();
}

// Nothing arrived. After a silence the block is asked for again; block 0 again before any data
// was a sender answering a request we made twice, answered only now that the line stayed
// quiet (the sender still waits for its answer).
CYModemStep CYModemReceiver::OnDataSilence(CDataState& state) {
  if (!link.LineSilentFor(YMODEM_QUIET_MS)) return YModemWait();
  if (!state.headerRepeated) {
    return Retry(state.retries, YMODEM_NAK, false, ERetryCause::TIMEOUT, expectedBlock);
  }
  state.headerRepeated = false;
  const CYModemStep step = Retry(state.retries, YMODEM_ACK, false, ERetryCause::SEQUENCE, 0);
  if (step.step == EYModemStep::WAIT) link.SendByte(YMODEM_C);
  return step;
}

// An EOT during the data. Before the announced size it is early or a damaged byte; for a file
// of unknown size it counts once the sender repeats it.
CYModemStep CYModemReceiver::OnDataEot(CDataState& state) {
  if (state.sizeKnown && header.size == 0) return YModemNext();  // empty, without data
  if (state.sizeKnown) {
    return Retry(state.retries, YMODEM_NAK, true, ERetryCause::SEQUENCE, expectedBlock);
  }
  if (state.eotOnce) return YModemNext();  // the EOT confirmed
  state.eotOnce = true;                    // one damaged byte must not end a file of unknown size
  link.RxRemoveFront(1);
  link.SendByte(YMODEM_NAK);
  return YModemWait();
}

// A whole block during the data. Only the expected block is written; the previous one again
// gets ACK; a bad block or one out of turn is let pass until the line is quiet and answered
// with NAK.
CYModemStep CYModemReceiver::OnDataBlock(std::int32_t n, CDataState& state) {
  state.eotOnce = false;
  if (!link.CheckFrontBlock(n, receivedBlock)) {
    return Retry(state.retries, YMODEM_NAK, true, ERetryCause::CRC, expectedBlock);
  }
  if (receivedBlock == expectedBlock) {
    const CYModemStep step = AcknowledgeThenWrite(n, state.sizeKnown, state.ackSent);
    state.blockAccepted = true;
    state.retries = 0;
    if (step.step != EYModemStep::WAIT) return step;
    const bool complete = state.sizeKnown && bytesWritten == header.size;
    return complete ? YModemNext() : YModemWait();
  }
  if (receivedBlock != static_cast<std::uint8_t>(expectedBlock - 1)) {
    // out of turn: never taken
    return Retry(state.retries, YMODEM_NAK, true, ERetryCause::SEQUENCE, expectedBlock);
  }
  link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  if (state.blockAccepted) {
    return Retry(state.retries, YMODEM_ACK, false, ERetryCause::SEQUENCE, expectedBlock);
  }
  state.headerRepeated = true;
  return YModemWait();
}

// The expected block at the front (cut to the announced size) is taken off the line and
// acknowledged first, so that the sender's next block is on its way while this one is written;
// it is written right after the ACK, before anything else is looked at. A write that fails ends
// the receive there (the run's cancel follows before the next block or the EOT gets an answer),
// and the file is never committed. acknowledged: the arrival handler has sent the ACK already.
// WAIT: go on with the next block.
CYModemStep CYModemReceiver::AcknowledgeThenWrite(std::int32_t n, bool sizeKnown,
                                                  bool acknowledged) {
  expectedBlock = static_cast<std::uint8_t>(receivedBlock + 1);
  std::int32_t count = n;
  if (sizeKnown) {
    count = std::min(header.size - bytesWritten, n);
  } else if (bytesWritten > YMODEM_MAX_FILE_SIZE - n) {
    return YModemDone(RESULT_FILE_WRITE_FAILED);  // the counts are 32-bit: no file beyond 2 GiB
  }
  std::uint8_t held[YMODEM_LONG_DATA];
  if (count > 0) link.CopyFrontData(held, count);
  link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  if (!acknowledged) {
    link.TurnaroundPause(PAUSE_BEFORE_ACK);
    link.SendByte(YMODEM_ACK);
  }
  if (!WriteBlockData(held, count)) return YModemDone(RESULT_FILE_WRITE_FAILED);
  link.Host().StepProgress();
  return YModemWait();
}

bool CYModemReceiver::WriteBlockData(const std::uint8_t* data, std::int32_t count) {
  if (count <= 0) return true;
  try {
    file.Write(data, count);
  } catch (const platform::FileError&) {
    return false;
  }
  bytesWritten += count;
  return true;
}

// Waits for the EOT and answers it.
CYModemStep CYModemReceiver::ReceiveEndOfFile() {
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (!WaitPassOrCancel()) return YModemDone(RESULT_ABORTED);
    const CYModemFront front = link.ExamineFront(n);
    const CYModemStep step = OnEndOfFileFront(front, n, retries);
    if (step.step != EYModemStep::WAIT) return step;
  }
}

// One look at the front while the EOT is awaited. The last block again (our ACK was lost) gets
// its ACK again; anything else is let pass until the line is quiet and answered with NAK.
CYModemStep CYModemReceiver::OnEndOfFileFront(CYModemFront front, std::int32_t n, int& retries) {
  std::uint8_t number = 0;
  switch (front) {
    case CYModemFront::EOT:
      return AnswerEndOfFile();
    case CYModemFront::CANCEL:
      link.CancelOnPeer();
      return YModemDone(RESULT_PEER_ENDED);
    case CYModemFront::BLOCK:
      if (!link.CheckFrontBlock(n, number)) {
        return Retry(retries, YMODEM_NAK, true, ERetryCause::CRC, -1);
      }
      if (number != static_cast<std::uint8_t>(expectedBlock - 1)) {
        return Retry(retries, YMODEM_NAK, true, ERetryCause::SEQUENCE, -1);
      }
      link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
      return Retry(retries, YMODEM_ACK, false, ERetryCause::SEQUENCE, -1);
    case CYModemFront::OTHER:
      return Retry(retries, YMODEM_NAK, true, ERetryCause::GARBAGE, -1);
    case CYModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return YModemWait();
      return Retry(retries, YMODEM_NAK, true, ERetryCause::GARBAGE, -1);
    case CYModemFront::EMPTY:
      if (!link.LineSilentFor(YMODEM_QUIET_MS)) return YModemWait();
      return Retry(retries, YMODEM_NAK, false, ERetryCause::TIMEOUT, -1);
    case CYModemFront::LONE_CAN:
      break;
  }
  return YModemWait();
}

// The EOT at the front is answered with ACK, then the next block 0 is asked for with C.
CYModemStep CYModemReceiver::AnswerEndOfFile() {
  link.RxRemoveFront(1);
  link.Pause(PAUSE_LONG);
  link.SendByte(YMODEM_ACK);
  link.Pause(PAUSE_LONG);
  link.SendByte(YMODEM_C);
  return YModemNext();
}

}  // namespace pelmora
