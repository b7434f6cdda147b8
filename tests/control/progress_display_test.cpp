// The progress bar: its width in pixels, its colours and its frame.
#include <gtest/gtest.h>

#include "control/pelmora_ctrl.h"
#include "platform/bitmap_canvas.h"

namespace pelmora {
namespace {

// Sets the progress fields through the host services, as the engines do.
void SetProgress(CPelmoraCtrl& control, double total, int count) {
  control.SetProgressTotal(total);
  control.ResetProgress();
  for (int i = 0; i < count; ++i) control.StepProgress();
}

// Width of the blue run along the middle row, inside the 2-pixel frame.
int BlueWidth(const platform::CBitmapCanvas& canvas) {
  const int y = canvas.Height() / 2;
  int width = 0;
  for (int x = 0; x < canvas.Width(); ++x) {
    if (canvas.PixelAt(x, y) == platform::RGB_BLUE) ++width;
  }
  return width;
}

struct CWidthCase {
  int width;
  double total;
  int count;
  float barWidth;
  int barRight;
};

TEST(ProgressDisplay, BarWidthFollowsTotalAndCount) {
  const CWidthCase cases[] = {
      {200, 10, 3, 60.0f, 60}, {100, 3, 1, 100.0f / 3, 33}, {120, 4, 9, 270.0f, 120},
      {100, 0, 5, 1.0f, 1},    {100, -2, 5, 1.0f, 1},       {100, 10, 0, 0.0f, 0},
  };
  for (const CWidthCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " px, total " << c.total << ", count " << c.count);
    CPelmoraCtrl control;
    SetProgress(control, c.total, c.count);
    platform::CBitmapCanvas canvas(c.width, 20);
    control.OnDraw(canvas, platform::CRect{0, 0, c.width, 20});
    EXPECT_FLOAT_EQ(control.GetProgressBarWidth(), c.barWidth);
    // The frame covers two pixels on each side; the blue shows inside it.
    const int inside = std::max(0, std::min(c.barRight, c.width - 2) - 2);
    EXPECT_EQ(BlueWidth(canvas), inside);
  }
}

TEST(ProgressDisplay, ANewControlPaintsAOnePixelLineInAWhiteSunkenBox) {
  CPelmoraCtrl control;  // progressCount 1, progressTotal 0
  platform::CBitmapCanvas canvas(50, 12);
  control.OnDraw(canvas, platform::CRect{0, 0, 50, 12});
  EXPECT_FLOAT_EQ(control.GetProgressBarWidth(), 1.0f);
  EXPECT_EQ(canvas.PixelAt(25, 6), platform::RGB_WHITE);
  EXPECT_EQ(canvas.PixelAt(0, 0), platform::EDGE_SHADOW);
  EXPECT_EQ(canvas.PixelAt(49, 11), platform::EDGE_HIGHLIGHT);
  EXPECT_EQ(canvas.PixelAt(1, 6), platform::EDGE_DARK);
}

TEST(ProgressDisplay, DrawsAtTheBoundsOffset) {
  CPelmoraCtrl control;
  SetProgress(control, 10, 5);
  platform::CBitmapCanvas canvas(140, 30, 0x00123456);
  control.OnDraw(canvas, platform::CRect{20, 5, 120, 25});
  EXPECT_EQ(canvas.PixelAt(10, 15), 0x00123456u) << "nothing outside the bounds";
  EXPECT_EQ(canvas.PixelAt(30, 15), platform::RGB_BLUE);
  EXPECT_EQ(canvas.PixelAt(69, 15), platform::RGB_BLUE);
  EXPECT_EQ(canvas.PixelAt(70, 15), platform::RGB_WHITE);
}

}  // namespace
}  // namespace pelmora
