#include "ymodem/ymodem_receiver.h"

#include <algorithm>

#include "platform/text.h"

namespace pelmora {

namespace {

// PurgeUntilQuiet: a block start came after a quiet gap and was kept.
constexpr int PURGE_KEPT_BLOCK = -4;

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

// Runs on the receive worker. A local failure (a file that cannot be created or written, the
// file limit) cancels the transfer, so the sender does not wait for ever.
int CYModemReceiver::Run(const std::string& directory) {
  files.clear();
  if (directory.size() < 2) return RESULT_NOT_HANDLED;
  expectedBlock = 0;
  int result = ReceiveHandshake();
  if (result != YMODEM_PHASE_DONE) return result;
  link.Pause(PAUSE_LONG);  // the sender's block 0 is on its way
  for (;;) {
    result = ReceiveOneFile(directory);
    if (result != YMODEM_PHASE_DONE) {
      file.Close();
      if (result == RESULT_FILE_OPEN_FAILED || result == RESULT_FILE_WRITE_FAILED) {
        link.CancelOnLocalFailure();
      }
      return result;
    }
    result = CommitFile();
    if (result != YMODEM_PHASE_DONE) return result;
  }
}

// Runs on the receive worker: one file from its block 0 to its EOT; RESULT_OK for the end of
// the batch.
int CYModemReceiver::ReceiveOneFile(const std::string& directory) {
  bytesWritten = 0;
  int result = ReceiveHeader();
  if (result == YMODEM_PHASE_DONE) result = AnswerHeader(directory);
  if (result == YMODEM_PHASE_DONE) result = ReceiveData();
  if (result == YMODEM_PHASE_DONE) result = ReceiveEndOfFile();
  return result;
}

// Runs on the receive worker: durable and under its final name (which the host may have
// chosen) before the file counts.
int CYModemReceiver::CommitFile() {
  const int result = link.Host().CommitReceiveFile(file, currentPath, header.time);
  if (result != RESULT_OK) {
    link.CancelOnLocalFailure();
    return result;
  }
  files.push_back(currentPath);
  if (static_cast<std::int32_t>(files.size()) >= YMODEM_RECEIVE_LIMIT) {
    link.CancelOnLocalFailure();
    return RESULT_ABORTED;
  }
  return YMODEM_PHASE_DONE;
}

// Runs on the receive worker: C about every 200 ms while the line is quiet, until a block
// begins. Bytes that begin no block are dropped; while they keep coming no C goes out, so that
// a block 0 damaged in its first byte is asked for again only once it has passed.
int CYModemReceiver::ReceiveHandshake() {
  for (bool first = true;; first = false) {
    const std::int64_t prompt = link.LineSilentAt(HANDSHAKE_PROMPT_MS);
    if (!link.WaitUntil(first ? link.Now() : std::min(prompt, link.CanDecidedAt()),
                        CYModemWake::ANY)) {
      link.CancelOnAbort();
      return RESULT_ABORTED;
    }
    if (link.PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
    link.RxDropUntil({YMODEM_SOH, YMODEM_STX, YMODEM_CAN});
    if (link.RxLength() > 0 && YModemDataLength(link.RxAt(0)) != 0) return YMODEM_PHASE_DONE;
    if (first || link.LineSilentFor(HANDSHAKE_PROMPT_MS)) link.SendByte(YMODEM_C);
  }
}

// Runs on the receive worker.
bool CYModemReceiver::WaitPassOrCancel() {
  if (link.WaitUntil(NextLookAt(), CYModemWake::BLOCK)) return true;
  link.CancelOnAbort();
  return false;
}

// Runs on the receive worker.
std::int64_t CYModemReceiver::NextLookAt() {
  std::int32_t n = 0;
  switch (link.ExamineFront(n)) {
    case CYModemFront::EMPTY:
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

// Runs on the receive worker: drops everything that arrives until no byte has come for
// PURGE_QUIET_MS, or until a block start arrives after a quiet gap (a sender that resent by
// itself); that block is kept.
int CYModemReceiver::PurgeUntilQuiet() {
  const std::int64_t start = link.Host().NowMilliseconds();
  link.RxClear();
  for (;;) {
    const std::int64_t quiet = link.NothingArrivedAt(PURGE_QUIET_MS);
    if (!link.WaitUntil(std::min(quiet, start + PURGE_LIMIT_MS), CYModemWake::RESYNC)) {
      link.CancelOnAbort();
      return RESULT_ABORTED;
    }
    if (link.KeepResyncBlockElseClear()) return PURGE_KEPT_BLOCK;
    if (link.NothingArrivedFor(PURGE_QUIET_MS) ||
        link.Host().NowMilliseconds() - start >= PURGE_LIMIT_MS) {
      return YMODEM_PHASE_DONE;
    }
  }
}

// Runs on the receive worker: one more retry of the awaited block; after YMODEM_MAX_RETRIES the
// transfer is cancelled. With purge the line is first let go quiet (what arrives meanwhile is
// dropped); then prompt asks again, unless a resent block came by itself.
int CYModemReceiver::Retry(int& retries, std::uint8_t prompt, bool purge) {
  if (++retries > YMODEM_MAX_RETRIES) {
    link.CancelOnLocalFailure();
    return RESULT_PEER_ENDED;
  }
  if (purge) {
    const int result = PurgeUntilQuiet();
    if (result == RESULT_ABORTED) return result;
    if (result == PURGE_KEPT_BLOCK) return YMODEM_PHASE_WAIT;
  }
  link.SendByte(prompt);
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker: waits for a good block 0 (number 0, 128 or 1024 data bytes) and
// takes its fields; RESULT_OK for the end-of-batch block.
int CYModemReceiver::ReceiveHeader() {
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (!WaitPassOrCancel()) return RESULT_ABORTED;
    const CYModemFront front = link.ExamineFront(n);
    const int result = OnHeaderFront(front, n, retries);
    if (result != YMODEM_PHASE_WAIT) return result;
  }
}

// Runs on the receive worker: one look at the front while block 0 is awaited. Anything else
// that looks like a block (a bad CRC, another number) is let pass and block 0 asked for again
// with C; a repeated EOT of the previous file (our answer was lost) is answered again.
int CYModemReceiver::OnHeaderFront(CYModemFront front, std::int32_t n, int& retries) {
  switch (front) {
    case CYModemFront::BLOCK:
      if (link.CheckFrontBlock(n, receivedBlock) && receivedBlock == 0) return TakeHeader(n);
      return Retry(retries, YMODEM_C, true);
    case CYModemFront::CANCEL:
      link.CancelOnPeer();
      return RESULT_PEER_ENDED;
    case CYModemFront::EOT:
      link.RxRemoveFront(1);
      if (!files.empty()) {
        link.SendByte(YMODEM_ACK);
        link.SendByte(YMODEM_C);
      }
      return YMODEM_PHASE_WAIT;
    case CYModemFront::OTHER:
      link.RxRemoveFront(1);
      link.RxDropUntil({YMODEM_SOH, YMODEM_STX, YMODEM_EOT, YMODEM_CAN});
      return YMODEM_PHASE_WAIT;
    case CYModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return YMODEM_PHASE_WAIT;
      return Retry(retries, YMODEM_C, true);
    case CYModemFront::EMPTY:
      if (!link.LineSilentFor(YMODEM_QUIET_MS)) return YMODEM_PHASE_WAIT;
      return Retry(retries, YMODEM_C, false);
    case CYModemFront::LONE_CAN:
      break;
  }
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker: the good block 0 at the front.
int CYModemReceiver::TakeHeader(std::int32_t n) {
  if (link.FrontIsEndOfBatch()) {
    link.Pause(PAUSE_LONG);
    link.SendByte(YMODEM_ACK);
    link.Pause(PAUSE_LONG);
    return RESULT_OK;
  }
  header = link.ParseFrontHeader(n);
  link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  return YMODEM_PHASE_DONE;
}

// Runs on the receive worker: creates the announced file, then accepts block 0 and asks for the
// data. A file that cannot be created is refused before the sender sends any of it.
int CYModemReceiver::AnswerHeader(const std::string& directory) {
  link.Host().NoteFileStarted(
      {header.name, header.size, static_cast<std::int32_t>(files.size()) + 1, 0});
  const int result = OpenForReceiving(directory);
  if (result != YMODEM_PHASE_DONE) return result;
  expectedBlock = static_cast<std::uint8_t>(receivedBlock + 1);
  link.SendByte(YMODEM_ACK);
  link.SendByte(YMODEM_C);
  return YMODEM_PHASE_DONE;
}

// Runs on the receive worker: the one place where a received file is opened. A name that
// reduces to nothing, "." or ".." would not name a file inside the directory: nothing is
// created. A name received before in this batch is received again and replaces the file.
int CYModemReceiver::OpenForReceiving(const std::string& directory) {
  currentPath = platform::JoinPath(directory, platform::Utf8FromLineText(header.name));
  if (IsUnusableName(header.name)) return RESULT_FILE_OPEN_FAILED;
  if (!link.Host().OpenReceiveFile(file, currentPath)) return RESULT_FILE_OPEN_FAILED;
  link.Host().SetProgressTotal(header.size == YMODEM_SIZE_UNKNOWN ? 0.0 : header.size / 1024.0);
  link.Host().ResetProgress();
  return YMODEM_PHASE_DONE;
}

// Runs on the receive worker: data blocks until the announced size is written (or, for a file
// of unknown size, until the sender confirms its EOT).
int CYModemReceiver::ReceiveData() {
  CDataState state;
  state.sizeKnown = header.size != YMODEM_SIZE_UNKNOWN;
  std::int32_t n = 0;
  for (;;) {
    if (!WaitPassOrCancel()) return RESULT_ABORTED;
    const CYModemFront front = link.ExamineFront(n);
    if (front != CYModemFront::EMPTY) state.headerRepeated = false;
    const int result = OnDataFront(front, n, state);
    if (result != YMODEM_PHASE_WAIT) return result;
  }
}

// Runs on the receive worker: one look at the front during the data. Damaged bytes are let
// pass until the line is quiet and answered with NAK.
int CYModemReceiver::OnDataFront(CYModemFront front, std::int32_t n, CDataState& state) {
  switch (front) {
    case CYModemFront::EMPTY:
      return OnDataSilence(state);
    case CYModemFront::CANCEL:
      link.CancelOnPeer();
      return RESULT_PEER_ENDED;
    case CYModemFront::EOT:
      return OnDataEot(state);
    case CYModemFront::OTHER:
      return Retry(state.retries, YMODEM_NAK, true);
    case CYModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return YMODEM_PHASE_WAIT;
      return Retry(state.retries, YMODEM_NAK, true);
    case CYModemFront::BLOCK:
      return OnDataBlock(n, state);
    case CYModemFront::LONE_CAN:
      break;
  }
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker: nothing arrived. After a silence the block is asked for again;
// block 0 again before any data was a sender answering a request we made twice, answered only
// now that the line stayed quiet (the sender still waits for its answer).
int CYModemReceiver::OnDataSilence(CDataState& state) {
  if (!link.LineSilentFor(YMODEM_QUIET_MS)) return YMODEM_PHASE_WAIT;
  if (!state.headerRepeated) return Retry(state.retries, YMODEM_NAK, false);
  state.headerRepeated = false;
  const int result = Retry(state.retries, YMODEM_ACK, false);
  if (result == YMODEM_PHASE_WAIT) link.SendByte(YMODEM_C);
  return result;
}

// Runs on the receive worker: an EOT during the data. Before the announced size it is early or
// a damaged byte; for a file of unknown size it counts once the sender repeats it.
int CYModemReceiver::OnDataEot(CDataState& state) {
  if (state.sizeKnown && header.size == 0) return YMODEM_PHASE_DONE;  // empty, without data
  if (state.sizeKnown) return Retry(state.retries, YMODEM_NAK, true);
  if (state.eotOnce) return YMODEM_PHASE_DONE;  // the EOT confirmed
  state.eotOnce = true;  // one damaged byte must not end a file of unknown size
  link.RxRemoveFront(1);
  link.SendByte(YMODEM_NAK);
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker: a whole block during the data. Only the expected block is
// written; the previous one again gets ACK; a bad block or one out of turn is let pass until
// the line is quiet and answered with NAK.
int CYModemReceiver::OnDataBlock(std::int32_t n, CDataState& state) {
  state.eotOnce = false;
  if (!link.CheckFrontBlock(n, receivedBlock)) return Retry(state.retries, YMODEM_NAK, true);
  if (receivedBlock == expectedBlock) {
    const int result = TakeBlock(n, state.sizeKnown);
    state.blockAccepted = true;
    state.retries = 0;
    if (result != YMODEM_PHASE_WAIT) return result;
    const bool complete = state.sizeKnown && bytesWritten == header.size;
    return complete ? YMODEM_PHASE_DONE : YMODEM_PHASE_WAIT;
  }
  if (receivedBlock != static_cast<std::uint8_t>(expectedBlock - 1)) {
    return Retry(state.retries, YMODEM_NAK, true);  // out of turn: never taken
  }
  link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  if (state.blockAccepted) return Retry(state.retries, YMODEM_ACK, false);
  state.headerRepeated = true;
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker: writes the expected block at the front (cut to the announced
// size), removes it and acknowledges it.
int CYModemReceiver::TakeBlock(std::int32_t n, bool sizeKnown) {
  expectedBlock = static_cast<std::uint8_t>(receivedBlock + 1);
  std::int32_t count = n;
  if (sizeKnown) {
    count = std::min(header.size - bytesWritten, n);
  } else if (bytesWritten > YMODEM_MAX_FILE_SIZE - n) {
    return RESULT_FILE_WRITE_FAILED;  // the counts are 32-bit: no file beyond 2 GiB
  }
  if (!WriteBlockData(count)) return RESULT_FILE_WRITE_FAILED;
  link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
  link.TurnaroundPause(PAUSE_BEFORE_ACK);
  link.SendByte(YMODEM_ACK);
  link.Host().StepProgress();
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker.
bool CYModemReceiver::WriteBlockData(std::int32_t count) {
  if (count <= 0) return true;
  std::uint8_t work[YMODEM_LONG_DATA];
  link.CopyFrontData(work, count);
  try {
    file.Write(work, count);
  } catch (const platform::FileError&) {
    return false;
  }
  bytesWritten += count;
  return true;
}

// Runs on the receive worker: waits for the EOT and answers it.
int CYModemReceiver::ReceiveEndOfFile() {
  int retries = 0;
  std::int32_t n = 0;
  for (;;) {
    if (!WaitPassOrCancel()) return RESULT_ABORTED;
    const CYModemFront front = link.ExamineFront(n);
    const int result = OnEndOfFileFront(front, n, retries);
    if (result != YMODEM_PHASE_WAIT) return result;
  }
}

// Runs on the receive worker: one look at the front while the EOT is awaited. The last block
// again (our ACK was lost) gets its ACK again; anything else is let pass until the line is
// quiet and answered with NAK.
int CYModemReceiver::OnEndOfFileFront(CYModemFront front, std::int32_t n, int& retries) {
  std::uint8_t number = 0;
  switch (front) {
    case CYModemFront::EOT:
      return AnswerEndOfFile();
    case CYModemFront::CANCEL:
      link.CancelOnPeer();
      return RESULT_PEER_ENDED;
    case CYModemFront::BLOCK:
      if (!link.CheckFrontBlock(n, number) ||
          number != static_cast<std::uint8_t>(expectedBlock - 1)) {
        return Retry(retries, YMODEM_NAK, true);
      }
      link.RxRemoveFront(n + YMODEM_BLOCK_OVERHEAD);
      return Retry(retries, YMODEM_ACK, false);
    case CYModemFront::OTHER:
      return Retry(retries, YMODEM_NAK, true);
    case CYModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return YMODEM_PHASE_WAIT;
      return Retry(retries, YMODEM_NAK, true);
    case CYModemFront::EMPTY:
      if (!link.LineSilentFor(YMODEM_QUIET_MS)) return YMODEM_PHASE_WAIT;
      return Retry(retries, YMODEM_NAK, false);
    case CYModemFront::LONE_CAN:
      break;
  }
  return YMODEM_PHASE_WAIT;
}

// Runs on the receive worker: the EOT at the front is answered with ACK, then the next block 0
// is asked for with C.
int CYModemReceiver::AnswerEndOfFile() {
  link.RxRemoveFront(1);
  link.Pause(PAUSE_LONG);
  link.SendByte(YMODEM_ACK);
  link.Pause(PAUSE_LONG);
  link.SendByte(YMODEM_C);
  return YMODEM_PHASE_DONE;
}

}  // namespace pelmora
