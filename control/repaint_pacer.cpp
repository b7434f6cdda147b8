// CRepaintPacer: the percent a step shows, and whether it is painted now, later or not at all.
#include "control/repaint_pacer.h"

#include <algorithm>
#include <cmath>

namespace pelmora {

namespace {

constexpr std::int32_t FULL_PERCENT = 100;

}  // namespace

std::int32_t CRepaintPacer::ShownPercent(std::int32_t count, double total) {
  if (!(total > 0.0)) return 0;
  const double percent = std::floor(FULL_PERCENT * static_cast<double>(count) / total);
  return static_cast<std::int32_t>(std::clamp(percent, 0.0, static_cast<double>(FULL_PERCENT)));
}

ERepaintStep CRepaintPacer::Step(std::int32_t percent, std::int64_t nowMs) {
  platform::CMutexLock guard(lock);
  if (held) {
    if (!IntervalOver(nowMs)) return ERepaintStep::NONE;  // the held repaint will show it
    Posted(percent, nowMs);
    return ERepaintStep::POST;
  }
  if (percent == postedPercent) return ERepaintStep::NONE;
  if (IntervalOver(nowMs)) {
    Posted(percent, nowMs);
    return ERepaintStep::POST;
  }
  held = true;
  return ERepaintStep::HOLD;
}

void CRepaintPacer::NotePosted(std::int32_t percent, std::int64_t nowMs) {
  platform::CMutexLock guard(lock);
  Posted(percent, nowMs);
}

bool CRepaintPacer::TakeDue(std::int32_t percent, std::int64_t nowMs) {
  platform::CMutexLock guard(lock);
  if (!held || !IntervalOver(nowMs)) return false;
  Posted(percent, nowMs);
  return true;
}

std::optional<std::int64_t> CRepaintPacer::HeldUntil() const {
  platform::CMutexLock guard(lock);
  if (!held || !postedAt) return std::nullopt;
  return *postedAt + REPAINT_INTERVAL_MS;
}

void CRepaintPacer::Posted(std::int32_t percent, std::int64_t nowMs) {
  postedAt = nowMs;
  postedPercent = percent;
  held = false;
}

bool CRepaintPacer::IntervalOver(std::int64_t nowMs) const {
  return !postedAt || nowMs - *postedAt >= REPAINT_INTERVAL_MS;
}

}  // namespace pelmora
