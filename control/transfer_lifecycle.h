// CTransferLifecycle: the one transfer the control runs at a time, from the Begin that accepts
// it to the moment the control is idle again.
//
//   idle -> starting (Begin accepted, the worker opens the port)
//        -> running  (the engine has the line)
//        -> ending   (the engine has returned; the worker closes the port)
//        -> idle     (then the completion is posted: its handler may begin the next one)
// An abandon (the window or the control goes) turns starting, running or ending into
// abandoned, which stays until the worker is done; nothing reports an abandoned transfer.
//
// Each accepted request has a serial, carried by its completion, and a cancellation token
// that Begin makes and that a break, an abandon and the control's destruction set. Nothing
// ever clears a token: a break that came while the transfer was still starting holds for the
// whole transfer.
//
// Thread rules: the host's thread begins, withdraws and abandons; the worker runs, ends and
// finishes; Cancel and the queries run on any thread. One lock guards the state, so each call
// is atomic on its own; none waits.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/annotated_mutex.h"
#include "transfer/cancel_token.h"

namespace pelmora {

enum class ETransferState : std::uint8_t { IDLE, STARTING, RUNNING, ENDING, ABANDONED };

// What the worker takes when the transfer ends.
struct CTransferEnd {
  std::uint32_t serial = 0;
  std::int32_t code = 0;
  std::int32_t direction = 0;
  bool reported = false;  // false once abandoned: no completion is posted
};

class CTransferLifecycle {
 public:
  // Host: idle -> starting with a new serial and a new token. False (and nothing changes)
  // unless idle.
  bool Begin(std::int32_t code, std::int32_t direction);
  // Host: the worker of the accepted request could not be started; starting -> idle.
  void Withdraw();
  // Worker: the engine takes the line; starting -> running (an abandoned transfer stays
  // abandoned, but its engine counts as running for the arrivals).
  void Run();
  // Worker: the engine has returned its result; running -> ending (the worker closes the
  // port).
  void End();
  // Worker, last, before it posts the completion: -> idle, and what the completion reports.
  CTransferEnd Finish();

  // Sets the running transfer's token. False when idle.
  bool Cancel();
  // Host: the running transfer (if any) is cancelled and goes unreported, and so does the
  // completion of one that has just ended. True when one was starting, running or ending.
  bool Abandon();

  ETransferState State() const;
  bool IsIdle() const { return State() == ETransferState::IDLE; }
  bool IsAbandoned() const { return State() == ETransferState::ABANDONED; }
  // 0 when idle, RESULT_BUSY while starting, else the transfer code (the engine runs).
  std::int32_t ActiveCode() const;
  std::int32_t Direction() const;  // 0 when idle
  bool IsCancelled() const;
  // The token of the current (or last) transfer; null before the first Begin.
  std::shared_ptr<CCancelToken> Token() const;
  // Whether a completion carrying serial may still be reported.
  bool IsReported(std::uint32_t serial) const;

 private:
  mutable platform::CMutex lock;
  ETransferState state GUARDED_BY(lock) = ETransferState::IDLE;
  bool engineRunning GUARDED_BY(lock) = false;
  std::int32_t code GUARDED_BY(lock) = 0;
  std::int32_t direction GUARDED_BY(lock) = 0;
  std::uint32_t serial GUARDED_BY(lock) = 0;
  std::uint32_t abandonedSerial GUARDED_BY(lock) = 0;
  std::shared_ptr<CCancelToken> token GUARDED_BY(lock);
};

}  // namespace pelmora
