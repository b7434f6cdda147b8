// CPelmoraCtrl's face: the progress bar and the fields behind it.
#include <cmath>

#include "control/pelmora_ctrl.h"

namespace pelmora {

// Reads each progress field once per paint.
void CPelmoraCtrl::OnDraw(platform::CCanvas& canvas, const platform::CRect& bounds) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  canvas.FillWhite(bounds);
  const float width = static_cast<float>(bounds.Width());
  const double total = progressTotal.load();
  // A total of zero or less skips the division and gives a width of 1. Otherwise the width is the
  // count's share of the bounds: 200 pixels, total 50 and count 10 give 40.
  const float barWidth =
      total > 0.0 ? static_cast<float>(width / total * progressCount.load()) : 1.0f;
  // Stored before clamping, so GetProgressBarWidth can return more than the bounds' width.
  progressBarWidth = barWidth;
  std::int32_t barRight = bounds.left;
  // Compared as floats before the cast below, so a count past the total fills the bar and no
  // oversized value is converted to an integer.
  if (barWidth >= static_cast<float>(bounds.Width())) {
    barRight = bounds.right;
  } else if (barWidth > 0.0f) {
    barRight = bounds.left + static_cast<std::int32_t>(std::floor(barWidth));
  }
  if (barRight > bounds.right) barRight = bounds.right;
  progressBarRect = platform::CRect{bounds.left, bounds.top, barRight, bounds.bottom};
  canvas.FillSolid(progressBarRect, platform::RGB_BLUE);
  canvas.DrawSunkenEdge(bounds);
}

double CPelmoraCtrl::GetProgressTotal() const { return progressTotal.load(); }
std::int32_t CPelmoraCtrl::GetProgressCount() const { return progressCount.load(); }
float CPelmoraCtrl::GetProgressBarWidth() const { return progressBarWidth.load(); }

}  // namespace pelmora
