// CBlockLink: what the block sender and receiver share for one run: the host's line and time,
// the stop request (an abort or the request's cancellation token), and the received bytes.
//
// The received bytes live here, under rxLock, and nowhere else: the arrivals' thread (the
// channel's event thread under the control) appends them, the worker's procedures look at them only
// through WithReceived. An arrival wakes the worker's wait pass only when it can end the wait the
// procedure announced (Await).
//
// Threads: everything runs on the worker (SetHost and SetCancelToken before a run), except
// OnArrival on the arrivals' thread, Abort on the host's thread, and StopAsked, the arrival
// counters and WithReceived on any thread. rxLock guards the received bytes (checked by clang).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/annotated_mutex.h"
#include "serial/byte_buffer.h"
#include "transfer/armed_frames.h"
#include "transfer/cancel_token.h"
#include "transfer/engine_link.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// Received bytes kept while a frame is looked for; older ones are dropped.
constexpr std::int32_t BLOCK_RX_LIMIT = 4096;

// A wait with nothing due sooner still ends this often, in milliseconds, so that a stop asked
// for without a wake and a lost line are seen.
constexpr std::uint32_t BLOCK_IDLE_PASS = LINK_LONGEST_PASS_MS;
// The deadline of a wait that only an answer ends.
constexpr std::int64_t BLOCK_NO_DEADLINE = LINK_NO_DEADLINE;

// What the running procedure waits for.
enum class CBlockAwait { NOTHING, ANSWER, FRAME_START, FRAME };

class CBlockLink {
 public:
  CBlockLink() { run.SetBreakFlag(&abortRequested); }
  CBlockLink(const CBlockLink&) = delete;
  CBlockLink& operator=(const CBlockLink&) = delete;

  // Before a run. Not owned.
  void SetHost(CTransferHost* newHost) { run.SetHost(newHost); }
  // Before a run (null: none).
  void SetCancelToken(std::shared_ptr<const CCancelToken> token) {
    run.SetCancelToken(std::move(token));
  }
  // A run begins; the received bytes are dropped, the abort flag is cleared (the token is never
  // cleared).
  void BeginRun();
  CTransferHost& Host() const { return run.Host(); }

  // The procedure stops at its next pass.
  void Abort() { abortRequested = true; }
  bool StopAsked() const;

  // The link operations.
  void SendFrame(const CByteBuffer& frame);
  void SendControl(std::uint8_t code);
  void Pause(std::uint32_t milliseconds) { run.Pause(milliseconds); }  // prescribed
  void TurnaroundPause(std::uint32_t milliseconds) { run.TurnaroundPause(milliseconds); }
  std::int64_t Now() const { return run.Now(); }
  // A pass that does not wait: pumps, tests the stop request. False: stop.
  bool LookPass() { return run.LookPass(); }
  // One pass of a wait for the peer: waits up to milliseconds (sooner once an arrival may end the
  // wait), pumps, tests the stop request. False: stop.
  bool WaitPass(std::uint32_t milliseconds) { return run.WaitPass(milliseconds); }
  // One pass of a wait for the peer that ends at deadline on the host's clock (at most
  // BLOCK_IDLE_PASS from now; at once when it has passed), sooner once an arrival may end the wait;
  // pumps, tests the stop request. False: stop.
  bool WaitUntil(std::int64_t deadline);
  // The wait the next passes are for.
  void Await(CBlockAwait what);

  // The sender's next data frame, sent by the arrival handler itself as soon as the receiver's
  // ACCEPT for the frame on the wire arrives alone. frame stays untouched until
  // TakeBackArmedFrame, which the sender calls before it sends anything itself.
  void ArmFrame(const CByteBuffer& frame) { armedFrame.Arm(frame); }
  bool ArmedFrameGone() { return armedFrame.Gone() > 0; }
  // Disarms (waiting out a send in progress). True: the ACCEPT came and the frame went.
  bool TakeBackArmedFrame() { return armedFrame.TakeBack() > 0; }

  // Takes the pending received bytes. True when they may end the wait the procedure is in.
  bool OnBytesArrived();
  // Bytes ever received in this link; a change means new bytes are in.
  std::int64_t ArrivedCount() const { return arrivedCount.load(); }
  // The host's clock when bytes last arrived (0 before any).
  std::int64_t LastArrivalAt() const { return lastArrivalAt.load(); }

  // Look at or change the received bytes under rxLock, the one place that takes it. The caller must
  // not send, pause or pump inside.
  template <typename F>
  auto WithReceived(F&& look) {
    const CRxGuard guard(rxLock);
    return look(rxBuffer);
  }

 private:
  std::int32_t MissingForWait(const CByteBuffer& received) const;  // caller holds rxLock

  std::atomic<bool> abortRequested{false};
  CArmedFrames armedFrame;  // one frame at a time
  CEngineLink run;          // the host, the token and abortRequested as its break flag
  std::atomic<CBlockAwait> awaiting{CBlockAwait::NOTHING};
  std::atomic<std::int64_t> arrivedCount{0};
  std::atomic<std::int64_t> lastArrivalAt{0};
  using CRxLock = platform::CMutex;
  using CRxGuard = platform::CMutexLock;
  CRxLock rxLock;
  CByteBuffer rxBuffer GUARDED_BY(rxLock);
};

}  // namespace pelmora
