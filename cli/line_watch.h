// CLineWatch: tells a silent line from a busy one, for --timeout and the waiting status. It
// follows the channel's counters of bytes received and sent. Silence is the time since the
// peer's last byte less the wire time of what was sent since: a receiver's polls (one byte
// every 200 ms) do not keep a dead line alive, while a long block at a slow rate, which takes
// its time to leave before the peer can answer, does not count as silence.
//
// The counters are sampled when the host's thread wakes anyway (a progress step) and at
// NextLook(): the deadline, or sooner while a timeout runs, so that a byte no progress step
// announced is dated at most LookSlack() after it came; a break comes that much late at most.
//
// Threads: an object belongs to the main thread, which samples it and asks it.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelmora::cli {

class CLineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // timeoutSeconds 0: never times out. bitsPerSecond and bitsPerCharacter give a byte's wire
  // time.
  CLineWatch(std::int32_t timeoutSeconds, std::int32_t bitsPerSecond, int bitsPerCharacter,
             Clock::time_point start);

  // Once per tick: the channel's counters as they are now.
  void Sample(std::uint64_t received, std::uint64_t sent, Clock::time_point now);
  // A byte has come from the peer.
  bool PeerHeard() const { return received > 0; }
  // No traffic for timeoutSeconds.
  bool TimedOut(Clock::time_point now) const;
  // When TimedOut turns true unless a byte comes first; Clock::time_point::max() without a
  // timeout.
  Clock::time_point Deadline() const;
  // When the counters should be sampled next: the deadline, or LookSlack() after the last
  // sample when that comes first; Clock::time_point::max() without a timeout.
  Clock::time_point NextLook() const;
  // A tenth of the timeout, at least MIN_LOOK_SLACK.
  Clock::duration LookSlack() const;

  static constexpr std::chrono::seconds MIN_LOOK_SLACK{1};

 private:
  std::chrono::nanoseconds timeout;
  double secondsPerByte;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  Clock::time_point lastReceived;       // or the start
  Clock::time_point lastSample;         // or the start
  Clock::duration wireSinceReceived{};  // wire time of the bytes sent since then
};

}  // namespace pelmora::cli
