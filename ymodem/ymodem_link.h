// CYModemLink: what the YModem sender and receiver share for one run: the host, the
// cancellation, the received bytes, the line's timing and the link operations (frames and
// single bytes out, the cancel sequences, the wait pass, the prescribed pauses).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "platform/annotated_mutex.h"
#include "serial/byte_buffer.h"
#include "transfer/armed_frames.h"
#include "transfer/cancel_token.h"
#include "transfer/engine_link.h"
#include "transfer/link_inbox.h"
#include "transfer/transfer_host.h"
#include "ymodem/ymodem_frame.h"

namespace pelmora {

// What a phase or a wait step of the sender or the receiver says comes next.
enum class EYModemStep {
  NEXT,    // go on with the next phase
  WAIT,    // keep waiting
  RESEND,  // a sender's wait: send the frame again
  DONE     // the run ends with the step's result code
};
struct CYModemStep {
  EYModemStep step = EYModemStep::NEXT;
  std::int32_t result = RESULT_OK;        // with DONE: the run's result
  ERetryCause cause = ERetryCause::NONE;  // with RESEND: why
};
inline CYModemStep YModemNext() { return {EYModemStep::NEXT, RESULT_OK, ERetryCause::NONE}; }
inline CYModemStep YModemWait() { return {EYModemStep::WAIT, RESULT_OK, ERetryCause::NONE}; }
inline CYModemStep YModemResend(ERetryCause cause) {
  return {EYModemStep::RESEND, RESULT_OK, cause};
}
inline CYModemStep YModemDone(std::int32_t result) {
  return {EYModemStep::DONE, result, ERetryCause::NONE};
}

// Bad, missing or out-of-turn blocks (and unanswered prompts) in a row after which a side gives
// up and cancels the transfer.
constexpr int YMODEM_MAX_RETRIES = 20;

// A receive that has heard nothing for this long asks again (a block or an answer was lost);
// a lone CAN still waiting for its partner is dropped after it.
constexpr std::int64_t YMODEM_QUIET_MS = 1000;

// The sender's worker, with blocks armed for the arrival handler, is woken to read more once
// this many or fewer are left (half of what it reads ahead).
constexpr std::int32_t YMODEM_REFILL_AT = 8;

// The longest single wait pass: a wait with a far deadline, or none (the sender's wait for the
// first request, a send whose ACKs the arrival handler answers), still returns to the host
// this often; every other pass ends at the next moment the exchange must act. The host wakes a
// wait at once for what must end it sooner (an arrival that may, a break, a lost line, the
// idle limit), so a silent peer costs the worker a wake every few seconds, not a poll.
constexpr std::int64_t YMODEM_LONGEST_PASS_MS = 5000;
// A wait's "no moment of its own": it ends on an arrival, a cancel or the longest pass.
constexpr std::int64_t YMODEM_NO_DEADLINE = LINK_NO_DEADLINE;
// A block start that comes after a gap this long, while the receive lets the line go quiet,
// is taken as the beginning of a resent block.
constexpr std::int64_t YMODEM_RESYNC_GAP_MS = 100;

// Which arrivals may end the wait the worker is in (OnBytesArrived's answer).
enum class CYModemWake {
  ANY,  // any byte (a sender waiting for an answer, the receive's handshake)
  // A whole block at the front, a front byte that begins no block, or the start of a block
  // (the wait's next moment becomes that of a block left incomplete).
  BLOCK,
  RESYNC  // a block start after a quiet gap (the receive letting the line go quiet)
};

// A sender's reading of the front of what arrived.
enum class CYModemAnswer {
  NONE,  // nothing usable yet
  ACK,
  NAK,
  C,
  CANCELLED,  // the peer's CAN pair; the four CANs that confirm it are sent
  SILENT      // nothing arrived, and the line has been silent for the time asked
};

// A receiver's reading of the front of what arrived.
enum class CYModemFront { EMPTY, BLOCK, PARTIAL_BLOCK, EOT, CANCEL, LONE_CAN, OTHER };

// Rules: every member runs on the worker thread that runs the send or the receive, except
// OnBytesArrived, which runs on the thread the host delivers arrivals on (the channel's event
// thread under the control; one call at a time), and Cancelled and Now, which run on any thread.
// The arrivals reach the worker through the inbox, the one hand-off (it takes its own lock);
// each wait pass drains it into rxBuffer, which only the worker touches. The sender's armed
// blocks and the receiver's armed ACK are shared through CArmedFrames: the arrival handler may
// send them, and the worker sends nothing while one is armed. The wake rule, the number of the
// block the ACK answers and the times are atomics; the rest is the worker's.
class CYModemLink {
 public:
  CYModemLink();
  CYModemLink(const CYModemLink&) = delete;
  CYModemLink& operator=(const CYModemLink&) = delete;

  // The host, the run's token (may be null)
  // and the control's own break flag (may be null); discards what arrived before.
  void Begin(CTransferHost& host, std::shared_ptr<const CCancelToken> token,
             const std::atomic<bool>* breakFlag);
  CTransferHost& Host() const { return run.Host(); }

  // Moves the pending received bytes into the inbox; true when they may end the wait the
  // worker is in.
  bool OnBytesArrived();

  // The run's token or the control's break.
  bool Cancelled() const;
  // One pass of a wait for the peer, woken early by the arrivals that `wake` names (at once
  // when what arrived since the last pass already ends it); then the messages are pumped, and
  // what arrived is in rxBuffer. True: go on; false: cancelled.
  bool WaitPass(std::uint32_t milliseconds, CYModemWake wake);
  // A wait pass that lasts until `moment` on the host's clock (at
  // once when it has come, at most YMODEM_LONGEST_PASS_MS), as WaitPass.
  bool WaitUntil(std::int64_t moment, CYModemWake wake);
  // A pause the exchange prescribes.
  void Pause(std::uint32_t milliseconds) { run.Pause(milliseconds); }
  // A turnaround pause, as long as the host wants it.
  void TurnaroundPause(std::uint32_t milliseconds) { run.TurnaroundPause(milliseconds); }
  void Pump() { Host().PumpMessages(); }

  // Out on the line.
  void SendFrame(const CByteBuffer& frame) { run.Send(frame.Data(), frame.GetLength()); }
  void SendByte(std::uint8_t byte) { run.Send(&byte, 1); }
  // The sender's next data blocks, each sent by the arrival handler itself as soon as the
  // receiver's ACK for the block before it arrives alone, so that the ACK is answered from where
  // it arrives; the handler takes that ACK's progress step too. The worker is woken once
  // YMODEM_REFILL_AT or fewer are left while it has more of the file to arm (SetMoreToArm);
  // else only by what is not such an ACK. Each frame stays untouched until it is counted gone or
  // taken back. The worker arms only where no turnaround pause comes before a block. False: the
  // queue is full.
  bool ArmOnAck(const CByteBuffer& frame) { return armedBlocks.Arm(frame); }
  void SetMoreToArm(bool more) { moreToArm = more; }
  // The armed blocks that went since the last take, counted taken; the rest stay armed.
  std::int32_t TakeGoneBlocks();
  // Disarms before the worker sends anything itself (waiting out a send in progress): how many
  // armed blocks went since the last take (each on an ACK, which counts as the answer taken).
  std::int32_t TakeBackArmedBlocks();

  // The receiver's ACK of data block `number`, sent by the arrival handler itself when that block
  // (of 128 or 1024 data bytes) arrives whole, good and alone: the worker held nothing before it
  // and nothing waits behind it. The block stays for the worker, which writes it. While the ACK
  // is armed, the beginning of a block that the worker holds nothing before stays in the inbox
  // (BlockStartKept), so that the handler sees the block whole. The worker arms only where no
  // turnaround pause comes before a data ACK.
  void ArmAckFor(std::uint8_t number);
  bool AckArmed() const { return ackArmed; }
  // A block's beginning waits in the inbox, kept there for the armed ACK (as of the last pass).
  bool BlockStartKept() const { return keptStart; }
  // Disarms before the worker looks at what arrived or sends anything itself (waiting out a send
  // in progress), and hands the worker what was kept. True: the ACK went, for the block that is
  // now at the front of rxBuffer.
  bool TakeBackAck();

  // Our side stops (a break): two CANs tell the peer.
  void CancelOnAbort();
  // The peer cancelled: four CANs confirm it.
  void CancelOnPeer();
  // A file could not be opened, read or written, or the peer would not keep in step: the same
  // two CANs as an abort, so that the peer does not wait for ever.
  void CancelOnLocalFailure();

  // The line's timing, on the host's clock.
  bool LineSilentFor(std::int64_t milliseconds) const;  // nothing sent or received
  bool NothingArrivedFor(std::int64_t milliseconds) const;
  // The moments at which those become true, unless something is sent or arrives meanwhile.
  std::int64_t LineSilentAt(std::int64_t milliseconds) const;
  std::int64_t NothingArrivedAt(std::int64_t milliseconds) const;
  std::int64_t LastSentAt() const { return run.LastSent(); }
  // When PeerCancelled decides on a CAN at the front (at once with
  // a byte behind it, once the line is quiet for a lone one); YMODEM_NO_DEADLINE without one.
  std::int64_t CanDecidedAt();
  // When ExamineFront stops reading a lone CAN as LONE_CAN, unless more arrives.
  std::int64_t LoneCanDamageAt() const;
  // The host's clock.
  std::int64_t Now() const { return run.Now(); }

  // The peer's CAN pair at the front (then the four CANs are sent:
  // true); a lone CAN waits for the next byte, or is dropped on a quiet line; a CAN followed by
  // anything else is a damaged byte and is dropped.
  bool PeerCancelled();
  // The sender's answer classifier. The answer found is removed.
  // Bytes that are no answer are garbage and dropped; once a burst holds a few of them it is
  // text, dropped with everything that arrives close behind it until an arrival begins after
  // a quiet gap, so that an answer byte inside other text (a prompt echoing what it got) is
  // never taken for an answer. SILENT when
  // nothing is there and neither a send nor a usable answer came for silenceMs.
  CYModemAnswer TakeAnswer(std::int64_t silenceMs);
  // The moment TakeAnswer(silenceMs) may answer anything but NONE
  // with nothing more arriving: at once when bytes wait, else when the silence is complete.
  std::int64_t AnswerDueAt(std::int64_t silenceMs);
  // Garbage bytes TakeAnswer dropped since the last ForgetGarbage.
  std::int64_t GarbageSeen() const { return garbage; }
  void ForgetGarbage() { garbage = 0; }

  // rxBuffer, as of the last wait pass.
  std::int32_t RxLength();
  std::uint8_t RxAt(std::int32_t position);
  void RxRemoveFront(std::int32_t count);
  void RxClear();  // everything that arrived so far, drained or not
  // Removes, in one step, every leading byte that is none of the given ones; how many.
  std::int32_t RxDropUntil(std::initializer_list<std::uint8_t> wanted);
  // The receiver's classification of the front (dropping nothing); n: the block's data length.
  CYModemFront ExamineFront(std::int32_t& n);
  // The block of n data bytes at the front: checked (CheckYModemFrame), its number byte.
  bool CheckFrontBlock(std::int32_t n, std::uint8_t& number);
  bool FrontIsEndOfBatch();
  CYModemHeader ParseFrontHeader(std::int32_t n);
  // Copies count data bytes of the front block to destination.
  void CopyFrontData(std::uint8_t* destination, std::int32_t count);
  // Keeps a block start that came after a quiet gap (true), else drops everything (false).
  bool KeepResyncBlockElseClear();

 private:
  // Whether the wait the worker is in may end on a front like this one.
  bool Wakes(const CInboxFront& front) const;
  // The bytes the wait still needs before such a front can end it, for the host's gathering.
  // Only a block wait knows more than "any byte".
  std::int32_t Missing(const CInboxFront& front) const;
  // Drains the inbox into rxBuffer and reads its front (began: the drain began it); whether
  // anything came.
  bool TakeArrivals(CInboxFront& front);
  // A pass of the engine link's, between two drains: none when what arrived ends it already.
  template <typename Pass>
  bool PassWith(CYModemWake wakeOn, Pass pass);
  // While garbage taints the line, drops what arrived unless it began after a quiet gap (which
  // ends the taint). True while still tainted.
  bool DropTainted();
  // A usable answer was taken now (by the worker or by the arrival handler).
  void NoteAnswerTaken();
  // Whether what waits, as a whole, is the block the armed ACK answers, good.
  bool IsAcknowledgedBlock(const std::uint8_t* bytes, std::int32_t length) const;
  std::int64_t LastArrival() const { return inbox.LastArrival(); }

  CEngineLink run;  // the host, the token, the control's break; the pauses and the passes
  CLinkInbox inbox;
  CArmedFrames armedBlocks;
  CArmedFrames armedAck;  // one ACK at a time
  CByteBuffer ackFrame;   // the one ACK byte; set up once, read by the handler while armed
  std::atomic<std::uint8_t> ackNumber{0};  // the block the armed ACK answers
  std::atomic<CYModemWake> wake{CYModemWake::ANY};
  std::atomic<bool> moreToArm{false};  // the sender has more of the file to arm once few are left
  // Worker only: what arrived, as of the last drain; whether its content came after a quiet
  // gap; the last usable answer TakeAnswer took (host clock, ms); garbage bytes it dropped.
  CByteBuffer rxBuffer;
  bool frontAfterGap = false;
  std::int64_t lastAnswer = 0;
  std::int64_t garbage = 0;
  std::int64_t burstGarbage = 0;  // garbage since the last answer or quiet gap
  bool ackArmed = false;          // the receiver's ACK is armed
  bool keptStart = false;         // a block's beginning was left in the inbox at the last drain
  // Whether what arrives is still taken for garbage. Written by the worker, read by the arrival
  // handler too: a tainted line's lone ACK is not answered there.
  std::atomic<bool> tainted{false};
};

}  // namespace pelmora
