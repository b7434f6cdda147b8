#include "ymodem/ymodem_link.h"

#include <algorithm>
#include <optional>

namespace pelmora {

namespace {

// Pauses of the cancel sequences, in milliseconds.
constexpr std::uint32_t PAUSE_LONG = 100;
constexpr std::uint32_t PAUSE_SHORT = 10;

// Garbage bytes in one burst from which on the burst is text, not a damaged answer: an answer
// byte inside it is no answer. A byte or two of noise before an answer is line damage.
constexpr std::int64_t GARBAGE_TEXT_BYTES = 3;
// A lone CAN at the end of what arrived counts as damage once nothing came for this long.
constexpr std::int64_t LONE_CAN_QUIET_MS = 250;

// The whole block a lead byte begins, CRC included; 0 for a byte that begins none.
std::int32_t YModemBlockLength(std::uint8_t lead) {
  const std::int32_t n = YModemDataLength(lead);
  return n == 0 ? 0 : n + YMODEM_BLOCK_OVERHEAD;
}

}  // namespace

CYModemLink::CYModemLink() : inbox(YMODEM_RESYNC_GAP_MS) { ackFrame.Append(YMODEM_ACK); }

void CYModemLink::Begin(CTransferHost& runHost, std::shared_ptr<const CCancelToken> runToken,
                        const std::atomic<bool>* runBreak) {
  run.Attach(runHost, std::move(runToken), runBreak);
  TakeBackArmedBlocks();  // nothing armed from a run before
  moreToArm = false;
  armedAck.TakeBack();
  ackArmed = false;
  keptStart = false;
  wake = CYModemWake::ANY;
  runHost.FlushInput();
  inbox.Reset(Now());
  rxBuffer.Clear();
  frontAfterGap = false;
  lastAnswer = Now();
  garbage = 0;
  burstGarbage = 0;
  tainted = false;
  run.NoteSent();
}

bool CYModemLink::OnBytesArrived() {
  CTransferHost* current = run.HostOrNull();
  CInboxFront front;
  if (current == nullptr || !inbox.TakeFrom(*current, front)) return false;
  // A lone ACK on a line that is not tainted by garbage releases the next armed block.
  const auto loneAck = [this] { return !tainted.load() && inbox.TakeLoneByte(YMODEM_ACK); };
  if (const std::optional<std::int32_t> left = armedBlocks.SendIfReleased(run, loneAck)) {
    current->StepProgress();  // the block that ACK answered
    return moreToArm.load() && *left <= YMODEM_REFILL_AT;
  }
  // The expected block, whole, good and alone, releases the receiver's ACK; the worker then
  // writes it.
  const auto blockAlone = [this] {
    return inbox.CheckAlone([this](const std::uint8_t* bytes, std::int32_t length) {
      return IsAcknowledgedBlock(bytes, length);
    });
  };
  if (armedAck.SendIfReleased(run, blockAlone)) return true;
  current->AwaitBytes(Missing(front));
  return Wakes(front);
}

std::int32_t CYModemLink::TakeGoneBlocks() {
  const std::int32_t went = armedBlocks.TakeGone();
  if (went > 0) NoteAnswerTaken();
  return went;
}

std::int32_t CYModemLink::TakeBackArmedBlocks() {
  const std::int32_t went = armedBlocks.TakeBack();
  if (went > 0) NoteAnswerTaken();
  return went;
}

bool CYModemLink::IsAcknowledgedBlock(const std::uint8_t* bytes, std::int32_t length) const {
  if (length == 0 || YModemBlockLength(bytes[0]) != length) return false;
  return bytes[1] == ackNumber.load() && CheckYModemFrame(bytes, YModemDataLength(bytes[0]));
}

void CYModemLink::ArmAckFor(std::uint8_t number) {
  ackNumber = number;
  armedAck.Arm(ackFrame);
  ackArmed = true;
}

bool CYModemLink::TakeBackAck() {
  if (!ackArmed) return false;
  const bool went = armedAck.TakeBack() > 0;
  ackArmed = false;
  if (went || keptStart) {
    CInboxFront front;
    TakeArrivals(front);
  }
  return went;
}

void CYModemLink::NoteAnswerTaken() {
  lastAnswer = Now();
  burstGarbage = 0;
}

// A resent block ends the quiet wait once, with the arrival that brings its start; the rest of
// it is the block wait's business. The block wait wakes at a block's start too: the worker then
// waits no longer than until the moment a block that stops short is given up, and then once
// more when the block is whole.
bool CYModemLink::Wakes(const CInboxFront& front) const {
  if (front.length == 0) return false;
  const std::int32_t n = YModemDataLength(front.lead);
  switch (wake.load()) {
    case CYModemWake::BLOCK:
      return front.began || Missing(front) == 0;  // 0 also for a front byte that begins no block
    case CYModemWake::RESYNC:
      return front.began && front.afterGap && n != 0;
    case CYModemWake::ANY:
      break;
  }
  return true;
}

std::int32_t CYModemLink::Missing(const CInboxFront& front) const {
  if (wake.load() != CYModemWake::BLOCK || front.length == 0) return 1;
  const std::int32_t n = YModemDataLength(front.lead);
  if (n == 0) return 0;
  return std::max(n + YMODEM_BLOCK_OVERHEAD - front.length, 0);
}

// While the receiver's ACK is armed, a block's beginning that the worker holds nothing before
// stays in the inbox; the front is then that beginning, begun for the wake rule when it was not
// kept before (so that the worker looks again at the moment such a block is given up).
bool CYModemLink::TakeArrivals(CInboxFront& front) {
  const bool wasEmpty = rxBuffer.GetLength() == 0;
  const bool wasKept = keptStart;
  const CInboxDrain drain =
      ackArmed ? inbox.DrainUnlessShort(rxBuffer, YModemBlockLength) : inbox.Drain(rxBuffer);
  keptStart = drain.kept > 0;
  if (keptStart) {
    front = {drain.kept, drain.keptLead, !wasKept, drain.afterGap};
    return !wasKept;
  }
  const bool began = wasEmpty && drain.moved > 0;
  if (began) frontAfterGap = drain.afterGap;
  front.length = rxBuffer.GetLength();
  front.lead = front.length > 0 ? rxBuffer.GetAt(0) : 0;
  front.began = began;
  front.afterGap = frontAfterGap;
  return drain.moved > 0;
}

bool CYModemLink::Cancelled() const { return run.Cancelled(); }

// What arrived while the worker was busy was judged against an older front; judged again here,
// it may end the wait before it begins. The wake rule and the bytes it waits for are the host's
// before the pass begins.
template <typename Pass>
bool CYModemLink::PassWith(CYModemWake wakeOn, Pass pass) {
  wake = wakeOn;
  CInboxFront front;
  // A run already stopped does not begin a wait of up to YMODEM_LONGEST_PASS_MS.
  if ((TakeArrivals(front) && Wakes(front)) || run.Cancelled()) return run.LookPass();
  Host().AwaitBytes(Missing(front));
  const bool goOn = pass();
  TakeArrivals(front);
  return goOn;
}

bool CYModemLink::WaitPass(std::uint32_t milliseconds, CYModemWake wakeOn) {
  return PassWith(wakeOn, [this, milliseconds] { return run.WaitPass(milliseconds); });
}

bool CYModemLink::WaitUntil(std::int64_t moment, CYModemWake wakeOn) {
  return PassWith(wakeOn, [this, moment] {
    return run.WaitUntil(CLinkDeadline(moment), static_cast<std::uint32_t>(YMODEM_LONGEST_PASS_MS));
  });
}

// A byte went out just now.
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
  return Now() - std::max(run.LastSent(), LastArrival()) >= milliseconds;
}

bool CYModemLink::NothingArrivedFor(std::int64_t milliseconds) const {
  return Now() - LastArrival() >= milliseconds;
}

std::int64_t CYModemLink::LineSilentAt(std::int64_t milliseconds) const {
  return std::max(run.LastSent(), LastArrival()) + milliseconds;
}

std::int64_t CYModemLink::NothingArrivedAt(std::int64_t milliseconds) const {
  return LastArrival() + milliseconds;
}

std::int64_t CYModemLink::CanDecidedAt() {
  const std::int32_t length = rxBuffer.GetLength();
  if (length == 0 || rxBuffer.GetAt(0) != YMODEM_CAN) return YMODEM_NO_DEADLINE;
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
      silenceMs != YMODEM_NO_DEADLINE && Now() - std::max(run.LastSent(), lastAnswer) >= silenceMs;
  if (DropTainted()) return silent ? CYModemAnswer::SILENT : CYModemAnswer::NONE;
  if (PeerCancelled()) return CYModemAnswer::CANCELLED;
  if (NothingArrivedFor(YMODEM_RESYNC_GAP_MS)) burstGarbage = 0;
  const std::int32_t dropped = RxDropUntil({YMODEM_ACK, YMODEM_NAK, YMODEM_C, YMODEM_CAN});
  garbage += dropped;
  burstGarbage += dropped;
  if (burstGarbage >= GARBAGE_TEXT_BYTES) {
    burstGarbage = 0;
    tainted = true;  // from here on until an arrival after a quiet gap
    garbage += RxLength();
    rxBuffer.Clear();  // what is still in the inbox is the taint's to drop
    return silent ? CYModemAnswer::SILENT : CYModemAnswer::NONE;
  }
  std::uint8_t answer = 0;
  if (rxBuffer.GetLength() > 0) {
    answer = rxBuffer.GetAt(0);
    if (answer != YMODEM_CAN) rxBuffer.RemoveFront(1);
  }
  if (answer == YMODEM_ACK || answer == YMODEM_NAK || answer == YMODEM_C) NoteAnswerTaken();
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
  if (RxLength() == 0 || tainted) return std::max(run.LastSent(), lastAnswer) + silenceMs;
  const std::int64_t can = CanDecidedAt();
  return can == YMODEM_NO_DEADLINE ? Now() : can;
}

std::int32_t CYModemLink::RxLength() { return rxBuffer.GetLength(); }

std::uint8_t CYModemLink::RxAt(std::int32_t position) { return rxBuffer.GetAt(position); }

void CYModemLink::RxRemoveFront(std::int32_t count) { rxBuffer.RemoveFront(count); }

// Everything that arrived so far, drained or not.
void CYModemLink::RxClear() {
  rxBuffer.Clear();
  inbox.Clear();
}

// One scan for the first wanted byte, then one removal.
std::int32_t CYModemLink::RxDropUntil(std::initializer_list<std::uint8_t> wanted) {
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
  if (rxBuffer.GetLength() < n + YMODEM_BLOCK_OVERHEAD) return false;
  number = rxBuffer.GetAt(1);
  return CheckYModemFrame(rxBuffer.Data(), n);
}

bool CYModemLink::FrontIsEndOfBatch() {
  return rxBuffer.GetLength() > YMODEM_DATA_OFFSET && IsYModemEndOfBatch(rxBuffer.Data());
}

CYModemHeader CYModemLink::ParseFrontHeader(std::int32_t n) {
  if (rxBuffer.GetLength() < YMODEM_DATA_OFFSET + n) return CYModemHeader{};
  return ParseYModemHeader(rxBuffer.Data(), n);
}

void CYModemLink::CopyFrontData(std::uint8_t* destination, std::int32_t count) {
  std::copy_n(rxBuffer.Data() + YMODEM_DATA_OFFSET, count, destination);
}

bool CYModemLink::KeepResyncBlockElseClear() {
  if (rxBuffer.GetLength() == 0) return false;
  if (frontAfterGap && YModemDataLength(rxBuffer.GetAt(0)) != 0) return true;
  RxClear();
  return false;
}

}  // namespace pelmora
