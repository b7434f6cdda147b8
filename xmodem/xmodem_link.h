// CXModemLink: what the XModem sender and receiver share for one run: the host, the
// cancellation, the received bytes, the line's timing and the link operations (frames and
// single bytes out, the cancel sequences, the wait pass, the prescribed pauses).
//
// Thread rule: the procedures and every function here run on the worker thread, except
// OnBytesArrived, which runs on the thread the host delivers arrivals on (the channel's event
// thread under the control). The arrivals reach the worker through the inbox, the one hand-off
// (it takes its own lock); each wait pass drains it into rxBuffer, which only the worker touches.
// The wake rule, the check in use and the line times are atomics, read by both.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/engine_link.h"
#include "transfer/link_inbox.h"
#include "transfer/transfer_host.h"
#include "xmodem/xmodem_frame.h"

namespace pelmora {

// A sender's resends of one frame, a receiver's bad, missing or out-of-turn blocks in a row:
// after this many the side gives up and cancels the transfer (as the YModem engine does).
constexpr int XMODEM_MAX_RETRIES = 20;
// A receive that has heard nothing for this long asks again; a lone CAN still waiting for its
// partner is dropped after it.
constexpr std::int64_t XMODEM_QUIET_MS = 1000;
// A sender that has heard no answer for this long sends its frame again.
constexpr std::int64_t XMODEM_ANSWER_TIMEOUT_MS = 10000;
// The longest single wait pass (the engine link's): the host looks for a line that went away
// between passes.
constexpr std::int64_t XMODEM_LONGEST_PASS_MS = LINK_LONGEST_PASS_MS;
// A wait's "no moment of its own": it ends on an arrival, a cancel or the longest pass.
constexpr std::int64_t XMODEM_NO_DEADLINE = LINK_NO_DEADLINE;

// What one wait for the peer's answer came to.
enum class CXModemOutcome {
  ACCEPTED,  // the awaited answer
  RESEND,    // a request for the frame again, or silence
  PEER_ENDED,
  ABORTED
};

// The result code of a wait that did not end ACCEPTED or RESEND.
int ResultOf(CXModemOutcome outcome);

// Which arrivals may end the wait the worker is in.
enum class CXModemWake {
  ANY,   // any byte (a sender waiting for an answer, the receive's handshake)
  BLOCK  // the start of what arrived, a whole block at the front, or a front that begins none
};

// A sender's reading of the front of what arrived.
enum class CXModemAnswer {
  NONE,  // nothing usable yet
  ACK,
  NAK,
  C,
  CANCELLED,  // the peer's CAN pair; the four CANs that confirm it are sent
  SILENT      // nothing arrived, and the line has been silent for the time asked
};

// A receiver's reading of the front of what arrived.
enum class CXModemFront { EMPTY, BLOCK, PARTIAL_BLOCK, EOT, CANCEL, LONE_CAN, OTHER };

class CXModemLink {
 public:
  CXModemLink() = default;
  CXModemLink(const CXModemLink&) = delete;
  CXModemLink& operator=(const CXModemLink&) = delete;

  // At the start of a run: the host and the run's token (may be null); discards what arrived
  // before.
  void Begin(CTransferHost& host, std::shared_ptr<const CCancelToken> token);
  CTransferHost& Host() const { return run.Host(); }
  // The check of the blocks the receive expects (for the block wake).
  void SetCheck(CXModemCheck blockCheck) { check = blockCheck; }

  // Runs on the arrivals' thread: moves the pending received bytes into rxBuffer; true when
  // they may end the wait the worker is in.
  bool OnBytesArrived();

  bool Cancelled() const { return run.Cancelled(); }
  // A wait pass that lasts until `moment` on the host's clock (at once when it has come, at
  // most XMODEM_LONGEST_PASS_MS), woken early by the arrivals `wake` names; then the messages
  // are pumped. True: go on; false: cancelled.
  bool WaitUntil(std::int64_t moment, CXModemWake wake);
  void Pause(std::uint32_t milliseconds) { run.Pause(milliseconds); }
  // A turnaround pause, as long as the host wants it.
  void TurnaroundPause(std::uint32_t milliseconds) { run.TurnaroundPause(milliseconds); }
  void Pump() { Host().PumpMessages(); }

  void SendFrame(const CByteBuffer& frame) { run.Send(frame.Data(), frame.GetLength()); }
  void SendByte(std::uint8_t byte) { run.Send(&byte, 1); }
  // Our side stops (a break): two CANs tell the peer.
  void CancelOnAbort();
  // The peer cancelled: four CANs confirm it.
  void CancelOnPeer();
  // A file could not be opened, read or written, or the peer would not keep in step: the same
  // two CANs as a break, so that the peer does not wait for ever.
  void CancelOnLocalFailure();

  // The line's timing, on the host's clock.
  std::int64_t Now() const { return run.Now(); }
  bool LineSilentFor(std::int64_t milliseconds) const;  // nothing sent or received
  bool NothingArrivedFor(std::int64_t milliseconds) const;
  std::int64_t LineSilentAt(std::int64_t milliseconds) const;
  std::int64_t NothingArrivedAt(std::int64_t milliseconds) const;

  // The peer's CAN pair at the front: the four CANs are sent and the result is
  // RESULT_PEER_ENDED; a lone CAN waits for the next byte, or is dropped on a quiet line; a CAN
  // followed by anything else is a damaged byte and is dropped. Else 0.
  int PeerCancelled();
  // When PeerCancelled decides on a CAN at the front; XMODEM_NO_DEADLINE without one.
  std::int64_t CanDecidedAt();
  // The sender's answer classifier: bytes that are no answer are dropped, the answer found is
  // removed; SILENT when nothing is there and the line has been silent for silenceMs.
  CXModemAnswer TakeAnswer(std::int64_t silenceMs);
  // The moment TakeAnswer(silenceMs) may answer anything but NONE with nothing more arriving.
  std::int64_t AnswerDueAt(std::int64_t silenceMs);

  // rxBuffer, as of the last wait pass (RxClear: everything that arrived so far).
  std::int32_t RxLength();
  std::uint8_t RxAt(std::int32_t position);
  void RxRemoveFront(std::int32_t count);
  void RxClear();
  // Removes, in one step, every leading byte that is none of the given ones.
  void RxDropUntil(std::initializer_list<std::uint8_t> wanted);
  // The receiver's classification of the front (dropping nothing); n: the block's data length.
  CXModemFront ExamineFront(std::int32_t& n);
  // The block of n data bytes at the front, checked with the link's check; its number byte.
  bool CheckFrontBlock(std::int32_t n, std::uint8_t& number);
  // Copies count data bytes of the front block to destination.
  void CopyFrontData(std::uint8_t* destination, std::int32_t count);

 private:
  // Whether the wait the worker is in may end on a front like this one, and the bytes it still
  // needs before it can (for the host's gathering).
  bool Wakes(const CInboxFront& front) const;
  std::int32_t Missing(const CInboxFront& front) const;
  // Drains the inbox into rxBuffer and reads its front (began: the drain began it); whether
  // anything came.
  bool TakeArrivals(CInboxFront& front);

  CEngineLink run;  // the host and the token; the pauses and the passes
  std::atomic<CXModemWake> wake{CXModemWake::ANY};
  std::atomic<CXModemCheck> check{CXModemCheck::CRC16};
  CLinkInbox inbox;
  CByteBuffer rxBuffer;  // worker only: what arrived, as of the last drain
};

}  // namespace pelmora
