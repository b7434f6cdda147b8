// CEngineLink: the timing rules every engine's link shares, written once: the prescribed and the
// turnaround pauses, the one wait pass for the peer, the pass that lasts until a moment on the
// host's clock, and the stop test (the run's cancellation token, and the engine's own break flag
// where it has one). CLinkDeadline is a moment on that clock, or none.
//
// An engine's link keeps one CEngineLink per run and adds what its protocol needs (the received
// bytes, the wake rule, the frames); it sets its wake rule before it calls a wait pass.
//
// Thread rules: Attach and the setters before a run, on the thread that starts it; Pause,
// TurnaroundPause, LookPass, WaitPass, WaitUntil, PausePass, Send and NoteSent on the worker
// (they act on the calling thread); Now, LastSent, Cancelled and HostOrNull on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "transfer/cancel_token.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// A wait's "no moment of its own", as a moment: it ends on an arrival, a stop or the longest
// pass.
constexpr std::int64_t LINK_NO_DEADLINE = INT64_MAX;
// The longest single wait pass. The host looks for a line that went away between passes, so a
// wait with a far deadline (or none) still returns to it twice a second.
constexpr std::uint32_t LINK_LONGEST_PASS_MS = 500;

class CLinkDeadline {
 public:
  // A wait that only an arrival or a stop ends.
  CLinkDeadline() = default;
  explicit CLinkDeadline(std::int64_t atMilliseconds) : moment(atMilliseconds) {}

  bool IsSet() const { return moment != LINK_NO_DEADLINE; }
  std::int64_t Moment() const { return moment; }
  // Whether it has come at now (never for none).
  bool HasPassed(std::int64_t now) const { return IsSet() && now >= moment; }
  // The pass toward it from now: up to longest, 0 once it has come; longest for none.
  std::uint32_t PassFrom(std::int64_t now, std::uint32_t longest) const;

 private:
  std::int64_t moment = LINK_NO_DEADLINE;
};

class CEngineLink {
 public:
  CEngineLink() = default;
  CEngineLink(const CEngineLink&) = delete;
  CEngineLink& operator=(const CEngineLink&) = delete;

  // The run's host (not owned), its token (null: none) and the engine's own break flag (null:
  // none; not owned).
  void Attach(CTransferHost& runHost, std::shared_ptr<const CCancelToken> runToken,
              const std::atomic<bool>* runBreak = nullptr);
  // The same one at a time, for an engine that is given them apart.
  void SetHost(CTransferHost* runHost) { host = runHost; }
  void SetCancelToken(std::shared_ptr<const CCancelToken> runToken) { token = std::move(runToken); }
  void SetBreakFlag(const std::atomic<bool>* runBreak) { breakFlag = runBreak; }
  // The run's token (null: none), for a part of the run with a link of its own.
  const std::shared_ptr<const CCancelToken>& CancelToken() const { return token; }
  CTransferHost& Host() const { return *host.load(); }
  // Null before the first Attach.
  CTransferHost* HostOrNull() const { return host.load(); }

  // The host's clock (0 before the first Attach).
  std::int64_t Now() const;
  // A moment milliseconds from now.
  CLinkDeadline DeadlineIn(std::int64_t milliseconds) const {
    return CLinkDeadline(Now() + milliseconds);
  }
  // The run's token or the engine's break.
  bool Cancelled() const;

  // A pause the exchange prescribes; it lasts its whole time whatever arrives (0: none).
  void Pause(std::uint32_t milliseconds) const;
  // A turnaround pause the exchange prescribes, as long as the host wants it (0: none).
  void TurnaroundPause(std::uint32_t prescribed) const;

  // Out on the line; the moment is noted.
  void Send(const std::uint8_t* bytes, std::int32_t count);
  // Counts as a send now (a run's start).
  void NoteSent() { lastSent = Now(); }
  // The host's clock when bytes last went out.
  std::int64_t LastSent() const { return lastSent.load(); }

  // A pass that does not wait: pumps, tests the stop. True: go on; false: stop.
  bool LookPass() const;
  // One pass of a wait for the peer: up to milliseconds, sooner once an arrival may end it or the
  // run is stopped (0 still takes a wake that is due); then a look pass.
  bool WaitPass(std::uint32_t milliseconds) const;
  // A wait pass that lasts until deadline (at once when it has come), at most longest.
  bool WaitUntil(CLinkDeadline deadline, std::uint32_t longest = LINK_LONGEST_PASS_MS) const;
  // A pass that no arrival ends: a pause of milliseconds, then a look pass. For the waits where a
  // wake would end every pass at once (the run's token is already set).
  bool PausePass(std::uint32_t milliseconds) const;

 private:
  std::atomic<CTransferHost*> host{nullptr};
  std::shared_ptr<const CCancelToken> token;
  const std::atomic<bool>* breakFlag = nullptr;
  std::atomic<std::int64_t> lastSent{0};
};

}  // namespace pelmora
