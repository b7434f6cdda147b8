#include "xmodem/xmodem_link.h"

#include <algorithm>

namespace pelmora {

namespace {

constexpr std::int32_t WORK_AREA = 2000;  // bytes taken from the host per ReceiveBytes call

// Pauses of the cancel sequences, in milliseconds.
constexpr std::uint32_t PAUSE_LONG = 100;
constexpr std::uint32_t PAUSE_SHORT = 10;

// A lone CAN at the end of what arrived counts as damage once nothing came for this long.
constexpr std::int64_t LONE_CAN_QUIET_MS = 250;

}  // namespace

// Any thread.
int ResultOf(CXModemOutcome outcome) {
  switch (outcome) {
    case CXModemOutcome::ACCEPTED:
      return RESULT_OK;
    case CXModemOutcome::PEER_ENDED:
    case CXModemOutcome::RESEND:  // a resend no longer allowed: the peer would not keep in step
      return RESULT_PEER_ENDED;
    case CXModemOutcome::ABORTED:
      break;
  }
  return RESULT_ABORTED;
}

void CXModemLink::Begin(CTransferHost& runHost, std::shared_ptr<const CCancelToken> runToken) {
  run.Attach(runHost, std::move(runToken));
  wake = CXModemWake::ANY;
  check = CXModemCheck::CRC16;
  runHost.FlushInput();
  RxClear();
  lastArrival = Now();
  NoteSent();
}

// Runs on the arrivals' thread. Bulk appends, one lock per chunk.
bool CXModemLink::OnBytesArrived() {
  CTransferHost* current = run.HostOrNull();
  if (current == nullptr) return false;
  std::uint8_t work[WORK_AREA];
  bool any = false;
  bool began = false;  // the arrival began the buffer's content
  for (;;) {
    const std::int32_t count = current->ReceiveBytes(work, WORK_AREA);
    if (count > 0) {
      const platform::CMutexLock guard(rxLock);
      if (!any && rxBuffer.GetLength() == 0) began = true;
      rxBuffer.AppendBytes(work, count);
      lastArrival = current->NowMilliseconds();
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

// Caller holds rxLock. The block wait wakes at a block's start too, so that the worker waits no
// longer than until the moment a block that stops short is given up.
bool CXModemLink::WakesLocked(bool began) const {
  if (rxBuffer.GetLength() == 0) return false;
  if (wake.load() == CXModemWake::ANY) return true;
  return began || MissingLocked() == 0;
}

// Caller holds rxLock: the bytes the wait still needs before what is there can end it.
std::int32_t CXModemLink::MissingLocked() const {
  const std::int32_t length = rxBuffer.GetLength();
  if (wake.load() != CXModemWake::BLOCK || length == 0) return 1;
  const std::int32_t n = XModemDataLength(rxBuffer.GetAt(0));
  if (n == 0) return 0;
  return std::max(n + XModemOverhead(check.load()) - length, 0);
}

std::int32_t CXModemLink::Missing() {
  const platform::CMutexLock guard(rxLock);
  return MissingLocked();
}

// The wake rule and the bytes it waits for are the host's before the pass begins.
bool CXModemLink::WaitUntil(std::int64_t moment, CXModemWake wakeOn) {
  wake = wakeOn;
  Host().AwaitBytes(Missing());
  return run.WaitUntil(CLinkDeadline(moment));
}

void CXModemLink::NoteSent() { lastSent = Now(); }

void CXModemLink::SendFrame(const CByteBuffer& frame) {
  NoteSent();
  Host().SendBytes(frame.Data(), frame.GetLength());
}

void CXModemLink::SendByte(std::uint8_t byte) {
  NoteSent();
  Host().SendBytes(&byte, 1);
}

void CXModemLink::CancelOnAbort() {
  Pause(PAUSE_LONG);
  SendByte(XMODEM_CAN);
  Pause(PAUSE_SHORT);
  SendByte(XMODEM_CAN);
}

void CXModemLink::CancelOnPeer() {
  Pause(PAUSE_SHORT);
  for (int i = 0; i < 4; ++i) SendByte(XMODEM_CAN);
}

void CXModemLink::CancelOnLocalFailure() { CancelOnAbort(); }

bool CXModemLink::LineSilentFor(std::int64_t milliseconds) const {
  return Now() >= LineSilentAt(milliseconds);
}

bool CXModemLink::NothingArrivedFor(std::int64_t milliseconds) const {
  return Now() >= NothingArrivedAt(milliseconds);
}

std::int64_t CXModemLink::LineSilentAt(std::int64_t milliseconds) const {
  return std::max(lastSent.load(), lastArrival.load()) + milliseconds;
}

std::int64_t CXModemLink::NothingArrivedAt(std::int64_t milliseconds) const {
  return lastArrival.load() + milliseconds;
}

int CXModemLink::PeerCancelled() {
  if (RxLength() == 0 || RxAt(0) != XMODEM_CAN) return 0;
  if (RxLength() >= 2 && RxAt(1) == XMODEM_CAN) {
    CancelOnPeer();
    return RESULT_PEER_ENDED;
  }
  if (RxLength() >= 2 || NothingArrivedFor(XMODEM_QUIET_MS)) RxRemoveFront(1);
  return 0;
}

std::int64_t CXModemLink::CanDecidedAt() {
  std::int32_t length = 0;
  {
    const platform::CMutexLock guard(rxLock);
    length = rxBuffer.GetLength();
    if (length == 0 || rxBuffer.GetAt(0) != XMODEM_CAN) return XMODEM_NO_DEADLINE;
  }
  return length >= 2 ? Now() : NothingArrivedAt(XMODEM_QUIET_MS);
}

CXModemAnswer CXModemLink::TakeAnswer(std::int64_t silenceMs) {
  if (PeerCancelled() == RESULT_PEER_ENDED) return CXModemAnswer::CANCELLED;
  RxDropUntil({XMODEM_ACK, XMODEM_NAK, XMODEM_C, XMODEM_CAN});
  std::uint8_t answer = 0;
  {
    const platform::CMutexLock guard(rxLock);
    if (rxBuffer.GetLength() > 0) {
      answer = rxBuffer.GetAt(0);
      if (answer != XMODEM_CAN) rxBuffer.RemoveFront(1);
    }
  }
  switch (answer) {
    case XMODEM_ACK:
      return CXModemAnswer::ACK;
    case XMODEM_NAK:
      return CXModemAnswer::NAK;
    case XMODEM_C:
      return CXModemAnswer::C;
    case 0:
      return LineSilentFor(silenceMs) ? CXModemAnswer::SILENT : CXModemAnswer::NONE;
    default:
      return CXModemAnswer::NONE;  // a lone CAN waiting for its partner
  }
}

std::int64_t CXModemLink::AnswerDueAt(std::int64_t silenceMs) {
  if (RxLength() == 0) return LineSilentAt(silenceMs);
  const std::int64_t can = CanDecidedAt();
  return can == XMODEM_NO_DEADLINE ? Now() : can;
}

std::int32_t CXModemLink::RxLength() {
  const platform::CMutexLock guard(rxLock);
  return rxBuffer.GetLength();
}

std::uint8_t CXModemLink::RxAt(std::int32_t position) {
  const platform::CMutexLock guard(rxLock);
  return rxBuffer.GetAt(position);
}

void CXModemLink::RxRemoveFront(std::int32_t count) {
  const platform::CMutexLock guard(rxLock);
  rxBuffer.RemoveFront(count);
}

void CXModemLink::RxClear() {
  const platform::CMutexLock guard(rxLock);
  rxBuffer.Clear();
}

void CXModemLink::RxDropUntil(std::initializer_list<std::uint8_t> wanted) {
  const platform::CMutexLock guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  const std::uint8_t* bytes = rxBuffer.Data();
  std::int32_t i = 0;
  while (i < length && std::find(wanted.begin(), wanted.end(), bytes[i]) == wanted.end()) ++i;
  rxBuffer.RemoveFront(i);
}

// A CAN counts as a cancel only with a second CAN behind it; a lone last CAN waits for its
// partner until the line is quiet.
CXModemFront CXModemLink::ExamineFront(std::int32_t& n) {
  const bool quiet = NothingArrivedFor(LONE_CAN_QUIET_MS);
  const platform::CMutexLock guard(rxLock);
  const std::int32_t length = rxBuffer.GetLength();
  if (length == 0) return CXModemFront::EMPTY;
  const std::uint8_t lead = rxBuffer.GetAt(0);
  if (XModemDataLength(lead) != 0) {
    n = XModemDataLength(lead);
    return length >= n + XModemOverhead(check.load()) ? CXModemFront::BLOCK
                                                      : CXModemFront::PARTIAL_BLOCK;
  }
  if (lead == XMODEM_EOT) return CXModemFront::EOT;
  if (lead != XMODEM_CAN) return CXModemFront::OTHER;
  if (length >= 2) {
    return rxBuffer.GetAt(1) == XMODEM_CAN ? CXModemFront::CANCEL : CXModemFront::OTHER;
  }
  return quiet ? CXModemFront::OTHER : CXModemFront::LONE_CAN;
}

bool CXModemLink::CheckFrontBlock(std::int32_t n, std::uint8_t& number) {
  const platform::CMutexLock guard(rxLock);
  if (rxBuffer.GetLength() < n + XModemOverhead(check.load())) return false;
  number = rxBuffer.GetAt(1);
  return CheckXModemFrame(rxBuffer.Data(), n, check.load());
}

void CXModemLink::CopyFrontData(std::uint8_t* destination, std::int32_t count) {
  const platform::CMutexLock guard(rxLock);
  std::copy_n(rxBuffer.Data() + XMODEM_DATA_OFFSET, count, destination);
}

}  // namespace pelmora
