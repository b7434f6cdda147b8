#include "xmodem/xmodem_receiver.h"

#include <algorithm>
#include <filesystem>

namespace pelmora {

namespace {

// The handshake asks this often while the line is quiet, and this many times with C before it
// falls back to NAK (a sender that knows only the checksum answers that).
constexpr std::int64_t HANDSHAKE_PROMPT_MS = 1000;
constexpr int CRC_PROMPTS = 5;

constexpr std::uint32_t PAUSE_BEFORE_ACK = 10;  // turnaround, before each data ACK

// After a bad block the receive drops what arrives until no byte has come for this long (the
// sender waits for the answer once its block is out); a block begun and not completed for this
// long is given up as well. Dropping ends after PURGE_LIMIT_MS even on a line never quiet.
constexpr std::int64_t PURGE_QUIET_MS = 250;
constexpr std::int64_t PURGE_LIMIT_MS = 10000;

// Progress: one step per this many data bytes taken.
constexpr std::int32_t PROGRESS_STEP_BYTES = XMODEM_SHORT_DATA;

}  // namespace

// The file is created before anything is sent: a receive that could not keep the data asks
// for none. A local failure later (a write) cancels the transfer, so the sender does not wait
// for ever; a failed file keeps the bytes taken so far (the host decides what becomes of it).
int CXModemReceiver::Run(const std::string& target, bool strip) {
  path = target;
  stripPadding = strip;
  check = CXModemCheck::CRC16;
  prompt = XMODEM_C;
  prompts = 0;
  expectedBlock = 1;
  blockAccepted = false;
  eotOnce = false;
  retries = 0;
  ended = RESULT_OK;
  heldLength = 0;
  link.Host().NoteFileStarted({std::filesystem::path(path).filename().string(), -1, 1, 1});
  if (!link.Host().OpenReceiveFile(file, path)) return RESULT_FILE_OPEN_FAILED;
  link.Host().SetProgressTotal(0.0);
  link.Host().ResetProgress();
  int result = ReceiveHandshake();
  if (result == RESULT_OK) result = ReceiveData();
  if (result != RESULT_OK) {
    WriteHeld();  // acknowledged data stays with what was written
    file.Close();
  }
  if (result == RESULT_FILE_WRITE_FAILED) link.CancelOnLocalFailure();
  return result;
}

// Requests while the line is quiet, until a block begins (or the EOT of an empty file). Bytes
// that begin neither are dropped; while they keep coming no request goes out.
int CXModemReceiver::ReceiveHandshake() {
  for (bool first = true;; first = false) {
    const std::int64_t moment =
        first ? link.Now() : std::min(link.LineSilentAt(HANDSHAKE_PROMPT_MS), link.CanDecidedAt());
    if (!link.WaitUntil(moment, CXModemWake::ANY)) {
      link.CancelOnAbort();
      return RESULT_ABORTED;
    }
    if (link.PeerCancelled() == RESULT_PEER_ENDED) return RESULT_PEER_ENDED;
    link.RxDropUntil({XMODEM_SOH, XMODEM_STX, XMODEM_EOT, XMODEM_CAN});
    if (link.RxLength() > 0 && link.RxAt(0) != XMODEM_CAN) return RESULT_OK;
    if (first || link.LineSilentFor(HANDSHAKE_PROMPT_MS)) Prompt();
  }
}

// One handshake request: C for the first CRC_PROMPTS, then NAK; the blocks that answer are
// checked the way the last request asked for.
void CXModemReceiver::Prompt() {
  prompt = prompts < CRC_PROMPTS ? XMODEM_C : XMODEM_NAK;
  ++prompts;
  check = prompt == XMODEM_C ? CXModemCheck::CRC16 : CXModemCheck::CHECKSUM;
  link.SetCheck(check);
  link.SendByte(prompt);
}

int CXModemReceiver::ReceiveData() {
  std::int32_t n = 0;
  for (;;) {
    if (!link.WaitUntil(NextLookAt(), CXModemWake::BLOCK)) {
      link.CancelOnAbort();
      return RESULT_ABORTED;
    }
    const CXModemFront front = link.ExamineFront(n);
    if (OnFront(front, n) == CStep::END) return ended;
  }
}

// The moment the front, as it is, asks for a look with nothing more arriving.
std::int64_t CXModemReceiver::NextLookAt() {
  std::int32_t n = 0;
  switch (link.ExamineFront(n)) {
    case CXModemFront::EMPTY:
      return link.LineSilentAt(XMODEM_QUIET_MS);
    case CXModemFront::PARTIAL_BLOCK:
    case CXModemFront::LONE_CAN:
      return link.NothingArrivedAt(PURGE_QUIET_MS);
    case CXModemFront::BLOCK:
    case CXModemFront::EOT:
    case CXModemFront::CANCEL:
    case CXModemFront::OTHER:
      break;
  }
  return link.Now();
}

CXModemReceiver::CStep CXModemReceiver::OnFront(CXModemFront front, std::int32_t n) {
  switch (front) {
    case CXModemFront::EMPTY:
      return OnSilence();
    case CXModemFront::CANCEL:
      link.CancelOnPeer();
      return End(RESULT_PEER_ENDED);
    case CXModemFront::EOT:
      return OnEot();
    case CXModemFront::OTHER:
      return Retry(XMODEM_NAK, true);
    case CXModemFront::PARTIAL_BLOCK:
      if (!link.NothingArrivedFor(PURGE_QUIET_MS)) return CStep::WAIT;
      return Retry(XMODEM_NAK, true);
    case CXModemFront::BLOCK:
      return OnBlock(n);
    case CXModemFront::LONE_CAN:
      break;
  }
  return CStep::WAIT;
}

// Nothing arrived for a while: the block is asked for again (before the first one with the
// handshake's request, which the sender may have missed).
CXModemReceiver::CStep CXModemReceiver::OnSilence() {
  if (!link.LineSilentFor(XMODEM_QUIET_MS)) return CStep::WAIT;
  return Retry(blockAccepted ? XMODEM_NAK : prompt, false);
}

// XModem carries no size, so one damaged byte read as EOT must not end the file: the first
// EOT is answered with NAK, and the sender's repeated EOT ends it. Only once the file is
// committed does the ACK tell the sender it arrived.
CXModemReceiver::CStep CXModemReceiver::OnEot() {
  link.RxRemoveFront(1);
  if (!eotOnce) {
    eotOnce = true;
    link.SendByte(XMODEM_NAK);
    return CStep::WAIT;
  }
  const int result = FinishFile();
  if (result != RESULT_OK) {
    link.CancelOnLocalFailure();
    return End(result);
  }
  link.SendByte(XMODEM_ACK);
  return End(RESULT_OK);
}

// A whole block at the front. Only the expected block is taken; the previous one again (our
// ACK was lost) gets its ACK again; a bad block or one out of turn is let pass until the line
// is quiet and answered with NAK.
CXModemReceiver::CStep CXModemReceiver::OnBlock(std::int32_t n) {
  eotOnce = false;
  std::uint8_t number = 0;
  if (!link.CheckFrontBlock(n, number)) return Retry(XMODEM_NAK, true);
  if (number == expectedBlock) return TakeBlock(n);
  if (blockAccepted && number == static_cast<std::uint8_t>(expectedBlock - 1)) {
    link.RxRemoveFront(n + XModemOverhead(check));
    return Retry(XMODEM_ACK, false);
  }
  return Retry(XMODEM_NAK, true);
}

// The expected block at the front: the one held back before goes to the file, this one is held
// back (it may be the last, whose padding the receive may strip) and acknowledged.
CXModemReceiver::CStep CXModemReceiver::TakeBlock(std::int32_t n) {
  if (!WriteHeld()) {
    link.CancelOnLocalFailure();
    return End(RESULT_FILE_WRITE_FAILED);
  }
  link.CopyFrontData(held.data(), n);
  heldLength = n;
  link.RxRemoveFront(n + XModemOverhead(check));
  expectedBlock = static_cast<std::uint8_t>(expectedBlock + 1);
  blockAccepted = true;
  retries = 0;
  link.TurnaroundPause(PAUSE_BEFORE_ACK);
  link.SendByte(XMODEM_ACK);
  for (std::int32_t step = 0; step < n; step += PROGRESS_STEP_BYTES) link.Host().StepProgress();
  return CStep::WAIT;
}

CXModemReceiver::CStep CXModemReceiver::End(int result) {
  ended = result;
  return CStep::END;
}

CXModemReceiver::CStep CXModemReceiver::Retry(std::uint8_t request, bool purge) {
  if (++retries > XMODEM_MAX_RETRIES) {
    link.CancelOnLocalFailure();
    return End(RESULT_PEER_ENDED);
  }
  if (purge && !PurgeUntilQuiet()) return End(RESULT_ABORTED);
  link.SendByte(request);
  return CStep::WAIT;
}

bool CXModemReceiver::PurgeUntilQuiet() {
  const std::int64_t start = link.Now();
  link.RxClear();
  for (;;) {
    const std::int64_t quiet = link.NothingArrivedAt(PURGE_QUIET_MS);
    if (!link.WaitUntil(std::min(quiet, start + PURGE_LIMIT_MS), CXModemWake::ANY)) {
      link.CancelOnAbort();
      return false;
    }
    link.RxClear();
    if (link.NothingArrivedFor(PURGE_QUIET_MS) || link.Now() - start >= PURGE_LIMIT_MS) {
      return true;
    }
  }
}

bool CXModemReceiver::WriteHeld() {
  if (heldLength == 0 || !file.IsOpen()) return true;
  try {
    file.Write(held.data(), heldLength);
  } catch (const platform::FileError&) {
    return false;
  }
  heldLength = 0;
  return true;
}

int CXModemReceiver::FinishFile() {
  if (stripPadding) {
    while (heldLength > 0 && held[heldLength - 1] == XMODEM_PADDING) --heldLength;
  }
  if (!WriteHeld()) return RESULT_FILE_WRITE_FAILED;
  return link.Host().CommitReceiveFile(file, path, FILE_TIME_UNKNOWN);
}

}  // namespace pelmora
