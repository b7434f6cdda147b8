#include "xmodem/xmodem_link.h"

#include <algorithm>

namespace pelmora {

namespace {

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
  inbox.Reset(Now());
  rxBuffer.Clear();
  run.NoteSent();
}

// Runs on the arrivals' thread.
bool CXModemLink::OnBytesArrived() {
  CTransferHost* current = run.HostOrNull();
  CInboxFront front;
  if (current == nullptr || !inbox.TakeFrom(*current, front)) return false;
  current->AwaitBytes(Missing(front));
  return Wakes(front);
}

// The block wait wakes at a block's start too, so that the worker waits no longer than until the
// moment a block that stops short is given up.
bool CXModemLink::Wakes(const CInboxFront& front) const {
  if (front.length == 0) return false;
  if (wake.load() == CXModemWake::ANY) return true;
  return front.began || Missing(front) == 0;
}

// The bytes the wait still needs before such a front can end it.
std::int32_t CXModemLink::Missing(const CInboxFront& front) const {
  if (wake.load() != CXModemWake::BLOCK || front.length == 0) return 1;
  const std::int32_t n = XModemDataLength(front.lead);
  if (n == 0) return 0;
  return std::max(n + XModemOverhead(check.load()) - front.length, 0);
}

bool CXModemLink::TakeArrivals(CInboxFront& front) {
  const bool wasEmpty = rxBuffer.GetLength() == 0;
  const CInboxDrain drain = inbox.Drain(rxBuffer);
  front.length = rxBuffer.GetLength();
  front.lead = front.length > 0 ? rxBuffer.GetAt(0) : 0;
  front.began = wasEmpty && drain.moved > 0;
  return drain.moved > 0;
}

// What arrived while the worker was busy was judged against an older front; judged again here,
// it may end the wait before it begins. The wake rule and the bytes it waits for are the host's
// before the pass begins.
bool CXModemLink::WaitUntil(std::int64_t moment, CXModemWake wakeOn) {
  wake = wakeOn;
  CInboxFront front;
  if (TakeArrivals(front) && Wakes(front)) return run.LookPass();
  Host().AwaitBytes(Missing(front));
  const bool goOn = run.WaitUntil(CLinkDeadline(moment));
  TakeArrivals(front);
  return goOn;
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
  return std::max(run.LastSent(), inbox.LastArrival()) + milliseconds;
}

std::int64_t CXModemLink::NothingArrivedAt(std::int64_t milliseconds) const {
  return inbox.LastArrival() + milliseconds;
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
  const std::int32_t length = rxBuffer.GetLength();
  if (length == 0 || rxBuffer.GetAt(0) != XMODEM_CAN) return XMODEM_NO_DEADLINE;
  return length >= 2 ? Now() : NothingArrivedAt(XMODEM_QUIET_MS);
}

CXModemAnswer CXModemLink::TakeAnswer(std::int64_t silenceMs) {
  if (PeerCancelled() == RESULT_PEER_ENDED) return CXModemAnswer::CANCELLED;
  RxDropUntil({XMODEM_ACK, XMODEM_NAK, XMODEM_C, XMODEM_CAN});
  std::uint8_t answer = 0;
  {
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

std::int32_t CXModemLink::RxLength() { return rxBuffer.GetLength(); }

std::uint8_t CXModemLink::RxAt(std::int32_t position) { return rxBuffer.GetAt(position); }

void CXModemLink::RxRemoveFront(std::int32_t count) { rxBuffer.RemoveFront(count); }

// Everything that arrived so far, drained or not.
void CXModemLink::RxClear() {
  rxBuffer.Clear();
  inbox.Clear();
}

void CXModemLink::RxDropUntil(std::initializer_list<std::uint8_t> wanted) {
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
  if (rxBuffer.GetLength() < n + XModemOverhead(check.load())) return false;
  number = rxBuffer.GetAt(1);
  return CheckXModemFrame(rxBuffer.Data(), n, check.load());
}

void CXModemLink::CopyFrontData(std::uint8_t* destination, std::int32_t count) {
  std::copy_n(rxBuffer.Data() + XMODEM_DATA_OFFSET, count, destination);
}

}  // namespace pelmora
