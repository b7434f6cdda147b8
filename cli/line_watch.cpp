/*
 * Measures silence by moving a deadline: a received byte restarts it, and sent bytes push it back
 * by their time on the wire. TimedOut, Deadline and NextLook read only what Sample stored, so they
 * are as fresh as the last sample.
 */
#include "cli/line_watch.h"

#include <algorithm>

namespace pelmora::cli {

CLineWatch::CLineWatch(std::int32_t timeoutSeconds, std::int32_t bitsPerSecond,
                       int bitsPerCharacter, Clock::time_point start)
    : timeout(std::chrono::seconds(timeoutSeconds)),
      secondsPerByte(bitsPerSecond > 0 ? static_cast<double>(bitsPerCharacter) / bitsPerSecond
                                       : 0.0),
      lastReceived(start),
      lastSample(start) {}

void CLineWatch::Sample(std::uint64_t receivedNow, std::uint64_t sentNow, Clock::time_point now) {
  lastSample = std::max(lastSample, now);
  // Received is handled before sent, so bytes sent in the same sample as an arrival still count
  // after it.
  if (receivedNow != received) {
    received = receivedNow;
    lastReceived = now;
    wireSinceReceived = Clock::duration::zero();
  }
  if (sentNow != sent) {
    // At 9600 bit/s and 10 bits a character, 1024 bytes add about 1.07 s.
    const double wire = static_cast<double>(sentNow - sent) * secondsPerByte;
    sent = sentNow;
    wireSinceReceived +=
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wire));
  }
}

bool CLineWatch::TimedOut(Clock::time_point now) const {
  if (timeout.count() == 0) return false;
  return now - lastReceived - wireSinceReceived >= timeout;
}

CLineWatch::Clock::time_point CLineWatch::Deadline() const {
  if (timeout.count() == 0) return Clock::time_point::max();
  return lastReceived + wireSinceReceived + timeout;
}

CLineWatch::Clock::time_point CLineWatch::NextLook() const {
  if (timeout.count() == 0) return Clock::time_point::max();
  return std::min(Deadline(), lastSample + LookSlack());
}

CLineWatch::Clock::duration CLineWatch::LookSlack() const {
  // A timeout of 60 s gives 6 s; one of 5 s gives 1 s, not 0.5 s.
  return std::max<Clock::duration>(timeout / 10, MIN_LOOK_SLACK);
}

}  // namespace pelmora::cli
