#include "ymodem/ymodem_link.h"

#include <algorithm>

namespace pelmora {

namespace {

constexpr std::int32_t WORK_AREA = 2000;  // bytes taken from the host per ReceiveBytes call

// Pauses of the cancel sequences, in milliseconds.
constexpr std::uint32_t PAUSE_LONG = 100;
constexpr std::uint32_t PAUSE_SHORT = 10;

// A block start that comes after a gap this long, while the receive lets the line go quiet,
// is taken as the beginning of a resent block.
constexpr std::int64_t RESYNC_GAP_MS = 100;
// Garbage bytes in one burst from which on the burst is text, not a damaged answer: an answer
// byte inside it is no answer. A byte or two of noise before an answer is line damage.
constexpr std::int64_t GARBAGE_TEXT_BYTES = 3;
// A lone CAN at the end of what arrived counts as damage once nothing came for this long.
constexpr std::int64_t LONE_CAN_QUIET_MS = 250;

}  // namespace

void CYModemLink::Begin(CTransferHost& runHost, std::shared_ptr<const CCancelToken> runToken,
                        const std::atomic<bool>* runBreak) {
  run.Attach(runHost, std::move(runToken), runBreak);
  wake = CYModemWake::ANY;
  runHost.FlushInput();
  RxClear();
  lastArrival = Now();
  lastAnswer = Now();
  garbage = 0;
  burstGarbage = 0;
  tainted = false;
  NoteSent();
}

// Bulk appends, one lock per chunk; nothing pending, no work.
bool CYModemLink::OnBytesArrived() {
  CTransferHost* current = run.HostOrNull();
  if (current == nullptr) return false;
  std::uint8_t work[WORK_AREA];
  bool any = false;
  bool began = false;  // the arrival began the buffer's content
  for (;;) {
    const std::int32_t count = current->ReceiveBytes(work, WORK_AREA);
    if (count > 0) {
      began = (AppendReceived(work, count) && !any) || began;
      any = true;
    }
    if (count < WORK_AREA) break;
  }
  if (!any) return false;
  bool wakes = false;
  std::int32_t missing = 0;
  {
    const platform::CMutexLock guard(rxLock);
    wakes = WakesLocked(began);
    missing = MissingLocked();
  }
  current->AwaitBytes(missing);
  return wakes;
}

// Notes whether the bytes begin the buffer after a quiet gap on the line; true
// when they begin it.
bool CYModemLink::AppendReceived(const std::uint8_t* data, std::int32_t count) {
  if (count <= 0) return false;
  const std::int64_t now = Now();
  const platform::CMutexLock guard(rxLock);
  const bool begins = rxBuffer.GetLength() == 0;
  if (begins) frontAfterGap = now - lastArrival.load() >= RESYNC_GAP_MS;
  lastArrival = now;
  rxBuffer.AppendBytes(data, count);
  return begins;
}

// Caller holds rxLock. A resent block ends the quiet wait once, with the arrival
// that brings its start; the rest of it is the block wait's business. The block wait wakes at
// a block's start too: the worker then waits no longer than until the moment a block that
// stops short is given up, and then once more when the block is whole.
bool CYModemLink::WakesLocked(bool began) const {
  const std::int32_t length = rxBuffer.GetLength();
  if (length == 0) return false;
  const std::int32_t n = YModemDataLength(rxBuffer.GetAt(0));
  switch (wake.load()) {
    case CYModemWake::BLOCK:
      return began || MissingLocked() == 0;  // 0 also for a front byte that begins no block
    case CYModemWake::RESYNC:
      return began && frontAfterGap && n != 0;
    case CYModemWake::ANY:
      break;
  }
  return true;
}

// Caller holds rxLock: the bytes the wait still needs before what is there can
// end it, for the host's gathering. Only a block wait knows more than "any byte".
std::int32_t CYModemLink::MissingLocked() const {
  const std::int32_t length = rxBuffer.GetLength();
  if (wake.load() != CYModemWake::BLOCK || length == 0) return 1;
  const std::int32_t n = YModemDataLength(rxBuffer.GetAt(0));
  if (n == 0) return 0;
  return std::max(n + YMODEM_BLOCK_OVERHEAD - length, 0);
}

std::int32_t CYModemLink::Missing() {
  const platform::CMutexLock guard(rxLock);
  return MissingLocked();
}

bool CYModemLink::Cancelled() const { return run.Cancelled(); }

// The wake rule and the bytes it waits for are the host's before the pass begins.
bool CYModemLink::WaitPass(std::uint32_t milliseconds, CYModemWake wakeOn) {
  wake = wakeOn;
  Host().AwaitBytes(Missing());
  return run.WaitPass(milliseconds);
}

bool CYModemLink::WaitUntil(std::int64_t moment, CYModemWake wakeOn) {
  wake = wakeOn;
  Host().AwaitBytes(Missing());
  return run.WaitUntil(CLinkDeadline(moment));
}

// A byte went out just now.
void CYModemLink::NoteSent() { lastSent = Now(); }

void CYModemLink::SendFrame(const CByteBuffer& frame) {
  NoteSent();
  Host().SendBytes(frame.Data(), frame.GetLength());
}

void CYModemLink::SendByte(std::uint8_t byte) {
  NoteSent();
  Host().SendBytes(&byte, 1);
}

void CYModemLink::CancelOnAbort() {
  Pause(PAUSE_LONG);
  Pause(PAUSE_SHORT);
  Pause(PAUSE_SHORT);
  SendByte(YMODEM_CAN);
  Pause(PAUSE_SHORT);
  SendByte(YMODEM_CAN);
}

void CYModemLink::CancelOnPeer() {
  Pause(PAUSE_SHORT);
  for (int i = 0; i < 4; ++i) SendByte(YMODEM_CAN);
}

void CYModemLink::CancelOnLocalFailure() { CancelOnAbort(); }

bool CYModemLink::LineSilentFor(std::int64_t milliseconds) const {
  return Now() - std::max(lastSent.load(), lastArrival.load()) >= milliseconds;
}

bool CYModemLink::NothingArrivedFor(std::int64_t milliseconds) const {
  return Now() - lastArrival.load() >= milliseconds;
}

std::int64_t CYModemLink::LineSilentAt(std::int64_t milliseconds) const {
  return std::max(lastSent.load(), lastArrival.load()) + milliseconds;
}

std::int64_t CYModemLink::NothingArrivedAt(std::int64_t milliseconds) const {
  return lastArrival.load() + milliseconds;
}

std::int64_t CYModemLink::CanDecidedAt() {
  std::int32_t length = 0;
  {
    const platform::CMutexLock guard(rxLock);
    length = rxBuffer.GetLength();
    if (length == 0 || rxBuffer.GetAt(0) != YMODEM_CAN) return YMODEM_NO_DEADLINE;
  }
  return length >= 2 ? Now() : NothingArrivedAt(YMODEM_QUIET_MS);
}

std::int64_t CYModemLink::LoneCanDamageAt() const { return NothingArrivedAt(LONE_CAN_QUIET_MS); }

bool CYModemLink::PeerCancelled() {
  if (RxLength() == 0 || RxAt(0) != YMODEM_CAN) return false;
  if (RxLength() >= 2 && RxAt(1) == YMODEM_CAN) {
    CancelOnPeer();
    return true;
  }
  if (RxLength() >= 2 || NothingArrivedFor(YMODEM_QUIET_MS)) RxRemoveFront(1);
  return false;
}

bool CYModemLink::DropTainted() {
  if (!tainted) return false;
  const platform::CMutexLock guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  if (length > 0 && frontAfterGap) {
    tainted = false;
    return false;
  }
  garbage += length;
  rxBuffer.Clear();
  return true;
}

CYModemAnswer CYModemLink::TakeAnswer(std::int64_t silenceMs) {
  const bool silent =
      silenceMs != YMODEM_NO_DEADLINE && Now() - std::max(lastSent.load(), lastAnswer) >= silenceMs;
  if (DropTainted()) return silent ? CYModemAnswer::SILENT : CYModemAnswer::NONE;
  if (PeerCancelled()) return CYModemAnswer::CANCELLED;
  if (NothingArrivedFor(RESYNC_GAP_MS)) burstGarbage = 0;
  const std::int32_t dropped = RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_C, YMODEM_CAN});
  garbage += dropped;
  burstGarbage += dropped;
  if (burstGarbage >= GARBAGE_TEXT_BYTES) {
    burstGarbage = 0;
    tainted = true;  // from here on until an arrival after a quiet gap
    garbage += RxLength();
    RxClear();
    return silent ? CYModemAnswer::SILENT : CYModemAnswer::NONE;
  }
  std::uint8_t answer = 0;
  {
    const platform::CMutexLock guard(rxLock);
    if (rxBuffer.GetLength() > 0) {
      answer = rxBuffer.GetAt(0);
      if (answer != YMODEM_CAN) rxBuffer.RemoveFront(1);
    }
  }
  if (answer == YMODEM_ACK || answer == YMODEM_NAK || answer == YMODEM_C) {
    lastAnswer = Now();
    burstGarbage = 0;
  }
  switch (answer) {
    case YMODEM_ACK:
      return CYModemAnswer::ACK;
    case YMODEM_NAK:
      return CYModemAnswer::NAK;
    case YMODEM_C:
      return CYModemAnswer::C;
    case 0:
      return silent ? CYModemAnswer::SILENT : CYModemAnswer::NONE;
    default:
      return CYModemAnswer::NONE;  // a lone CAN waiting for its partner
  }
}

std::int64_t CYModemLink::AnswerDueAt(std::int64_t silenceMs) {
  if (RxLength() == 0 || tainted) return std::max(lastSent.load(), lastAnswer) + silenceMs;
  const std::int64_t can = CanDecidedAt();
  return can == YMODEM_NO_DEADLINE ? Now() : can;
}

std::int32_t CYModemLink::RxLength() {
  const platform::CMutexLock guard(rxLock);
  return rxBuffer.GetLength();
}

std::uint8_t CYModemLink::RxAt(std::int32_t position) {
  const platform::CMutexLock guard(rxLock);
  return rxBuffer.GetAt(position);
}

void CYModemLink::RxRemoveFront(std::int32_t count) {
  const platform::CMutexLock guard(rxLock);
  rxBuffer.RemoveFront(count);
}

void CYModemLink::RxClear() {
  const platform::CMutexLock guard(rxLock);
  rxBuffer.Clear();
}

// One scan for the first wanted byte, then one removal.
std::int32_t CYModemLink::RxDropUntil(std::initializer_list<std::uint8_t> wanted) {
  const platform::CMutexLock guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  const std::uint8_t* bytes = rxBuffer.Data();
  std::int32_t i = 0;
  while (i < length && std::find(wanted.begin(), wanted.end(), bytes[i]) == wanted.end()) ++i;
  rxBuffer.RemoveFront(i);
  return i;
}

// A CAN counts as a cancel only with a second CAN behind it; a lone
// last CAN waits for its partner until the line is quiet.
CYModemFront CYModemLink::ExamineFront(std::int32_t& n) {
  const bool quiet = NothingArrivedFor(LONE_CAN_QUIET_MS);
  const platform::CMutexLock guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  if (length == 0) return CYModemFront::EMPTY;
  const std::uint8_t lead = rxBuffer.GetAt(0);
  if (YModemDataLength(lead) != 0) {
    n = YModemDataLength(lead);
    return length >= n + YMODEM_BLOCK_OVERHEAD ? CYModemFront::BLOCK : CYModemFront::PARTIAL_BLOCK;
  }
  if (lead == YMODEM_EOT) return CYModemFront::EOT;
  if (lead != YMODEM_CAN) return CYModemFront::OTHER;
  if (length >= 2) {
    return rxBuffer.GetAt(1) == YMODEM_CAN ? CYModemFront::CANCEL : CYModemFront::OTHER;
  }
  return quiet ? CYModemFront::OTHER : CYModemFront::LONE_CAN;
}

bool CYModemLink::CheckFrontBlock(std::int32_t n, std::uint8_t& number) {
  const platform::CMutexLock guard(rxLock);
  if (rxBuffer.GetLength() < n + YMODEM_BLOCK_OVERHEAD) return false;
  number = rxBuffer.GetAt(1);
  return CheckYModemFrame(rxBuffer.Data(), n);
}

bool CYModemLink::FrontIsEndOfBatch() {
  const platform::CMutexLock guard(rxLock);
  return rxBuffer.GetLength() > YMODEM_DATA_OFFSET && IsYModemEndOfBatch(rxBuffer.Data());
}

CYModemHeader CYModemLink::ParseFrontHeader(std::int32_t n) {
  const platform::CMutexLock guard(rxLock);
  if (rxBuffer.GetLength() < YMODEM_DATA_OFFSET + n) return CYModemHeader{};
  return ParseYModemHeader(rxBuffer.Data(), n);
}

void CYModemLink::CopyFrontData(std::uint8_t* destination, std::int32_t count) {
  const platform::CMutexLock guard(rxLock);
  std::copy_n(rxBuffer.Data() + YMODEM_DATA_OFFSET, count, destination);
}

bool CYModemLink::KeepResyncBlockElseClear() {
  const platform::CMutexLock guard(rxLock);
  if (rxBuffer.GetLength() == 0) return false;
  if (frontAfterGap && YModemDataLength(rxBuffer.GetAt(0)) != 0) return true;
  rxBuffer.Clear();
  return false;
}

}  // namespace pelmora
