// CRepaintPacer: when a progress step is worth a repaint of the control's bar. A step asks for
// one only when the bar's percent changes, and at most once every REPAINT_INTERVAL_MS: a step
// that changes the percent inside the interval after the last repaint is held, and its repaint
// is due once the interval is over (TakeDue), so the last state always shows. Repaints that
// must come at once (a range change, a reset, the end of a transfer) are noted with NotePosted
// and start a new interval. The clock is the caller's (milliseconds of a steady clock), so the
// pacing can be driven on a virtual clock.
//
// Thread rules: any thread; one lock guards the pacing state.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/annotated_mutex.h"

namespace pelmora {

constexpr std::int64_t REPAINT_INTERVAL_MS = 50;

// What a progress step asks of the host's thread.
enum class ERepaintStep {
  NONE,  // the bar shows the same percent (or a held repaint will show the step)
  POST,  // a repaint now
  HOLD   // a repaint once the interval is over (TakeDue)
};

class CRepaintPacer {
 public:
  // The percent of its width the bar shows for count steps of total (0 .. 100); a bar without
  // a total is the same one-pixel line for every count.
  static std::int32_t ShownPercent(std::int32_t count, double total);

  // A step that leaves the bar at percent, at nowMs. POST counts as a repaint posted then.
  ERepaintStep Step(std::int32_t percent, std::int64_t nowMs);
  // A repaint was posted at nowMs for a bar at percent, outside the pacing; none is held.
  void NotePosted(std::int32_t percent, std::int64_t nowMs);
  // True once when a held repaint's interval is over at nowMs: the caller posts it now (it
  // counts as posted then, for a bar at percent).
  bool TakeDue(std::int32_t percent, std::int64_t nowMs);
  // When the held repaint is due; empty when none is held.
  std::optional<std::int64_t> HeldUntil() const;

 private:
  void Posted(std::int32_t percent, std::int64_t nowMs) REQUIRES(lock);
  bool IntervalOver(std::int64_t nowMs) const REQUIRES(lock);

  mutable platform::CMutex lock;
  std::optional<std::int64_t> postedAt GUARDED_BY(lock);  // the last repaint posted
  std::int32_t postedPercent GUARDED_BY(lock) = 0;        // what that repaint showed
  bool held GUARDED_BY(lock) = false;
};

}  // namespace pelmora
