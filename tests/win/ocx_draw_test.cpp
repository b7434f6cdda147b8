// The control's draw handler on a Windows device context: the width of the blue part for the
// progress cases that matter, inside a white field with a sunken edge.
#include <gtest/gtest.h>

#include "control/pelmora_ctrl.h"
#include "platform/win32/hdc_canvas.h"
#include "tests/win/ocx_dib.h"

namespace pelmora::testing {
namespace {

constexpr std::uint32_t BLUE = 0x00FF0000;
constexpr std::uint32_t WHITE = 0x00FFFFFF;
constexpr int EDGE = 2;  // EDGE_SUNKEN is two pixels on each side

struct CDrawCase {
  int width;
  double total;
  int count;
  int barRight;  // where the blue part ends
};

class DrawTest : public ::testing::TestWithParam<CDrawCase> {};

TEST_P(DrawTest, BlueWidthFollowsTheProgress) {
  const CDrawCase& c = GetParam();
  CPelmoraCtrl control;
  control.ResetProgress();  // count 0
  control.SetProgressTotal(c.total);
  for (int step = 0; step < c.count; ++step) control.StepProgress();
  CDib dib(c.width, 20);
  platform::CHdcCanvas canvas(dib.Dc());
  control.OnDraw(canvas, platform::CRect{0, 0, c.width, 20});

  const int row = 10;
  for (int x = EDGE; x < c.width - EDGE; ++x) {
    const std::uint32_t expected = x < c.barRight ? BLUE : WHITE;
    ASSERT_EQ(dib.Pixel(x, row), expected) << "x=" << x;
  }
  // The sunken edge: dark on the top-left, light on the bottom-right.
  EXPECT_NE(dib.Pixel(0, row), WHITE);
  EXPECT_NE(dib.Pixel(0, row), BLUE);
  EXPECT_NE(dib.Pixel(c.width / 2, 0), BLUE);
  EXPECT_NE(dib.Pixel(c.width / 2, 19), BLUE);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrawTest,
                         ::testing::Values(CDrawCase{200, 10, 3, 60},    // 60 pixels
                                           CDrawCase{100, 3, 1, 33},     // 33.33 -> 33
                                           CDrawCase{200, 10, 12, 200},  // capped at the edge
                                           CDrawCase{200, 0, 5, 1},      // no scale: 1 pixel
                                           CDrawCase{200, -4, 5, 1}));   // negative: 1 pixel

TEST(DrawTest, NoScaleGivesOnePixelWidth) {
  CPelmoraCtrl control;
  CDib dib(200, 20);
  platform::CHdcCanvas canvas(dib.Dc());
  control.OnDraw(canvas, platform::CRect{0, 0, 200, 20});
  EXPECT_FLOAT_EQ(control.GetProgressBarWidth(), 1.0f);
}

}  // namespace
}  // namespace pelmora::testing
