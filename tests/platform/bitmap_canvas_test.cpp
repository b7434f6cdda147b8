/*
 * Draws on small in-memory canvases and compares the result pixel by pixel, mostly as rows of
 * letters in which a wrong edge is easy to see. Rectangles are given as left, top, right, bottom,
 * with right and bottom exclusive. The cases cover clipping at the borders, the two-ring sunken
 * edge, the order of fill and edge in a control's face, and rectangles or canvases too small to
 * hold what is drawn.
 */
#include "platform/bitmap_canvas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::platform {
namespace {

constexpr ColorRef BACKGROUND = 0x00123456;

// The canvas as rows of letters: S shadow, D dark, L light, H highlight, W white, B blue,
// . background, ? anything else.
std::vector<std::string> Picture(const CBitmapCanvas& canvas) {
  std::vector<std::string> rows;
  for (int y = 0; y < canvas.Height(); ++y) {
    std::string row;
    for (int x = 0; x < canvas.Width(); ++x) {
      switch (canvas.PixelAt(x, y)) {
        case EDGE_SHADOW:
          row += 'S';
          break;
        case EDGE_DARK:
          row += 'D';
          break;
        case EDGE_LIGHT:
          row += 'L';
          break;
        // White has the same value, so filled white areas also appear as H; a second case label
        // for it would not compile.
        case EDGE_HIGHLIGHT:
          row += 'H';
          break;
        case RGB_BLUE:
          row += 'B';
          break;
        case BACKGROUND:
          row += '.';
          break;
        default:
          row += '?';
          break;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(BitmapCanvas, FillsAreClippedToTheBitmap) {
  CBitmapCanvas canvas(6, 4, BACKGROUND);
  // Clipping leaves columns 0 and 1 of rows 0 and 1. Of the next rectangle only the pixel at (5,
  // 3) lies inside.
  canvas.FillSolid({-3, -2, 2, 2}, RGB_BLUE);
  canvas.FillSolid({5, 3, 100, 100}, RGB_BLUE);
  canvas.FillSolid({4, 1, 3, 3}, RGB_BLUE);  // inverted: nothing
  EXPECT_EQ(Picture(canvas), (std::vector<std::string>{
                                 "BB....",
                                 "BB....",
                                 "......",
                                 ".....B",
                             }));
  // Reading outside the bitmap gives 0, not the background colour.
  EXPECT_EQ(canvas.PixelAt(-1, 0), 0u);
  EXPECT_EQ(canvas.PixelAt(6, 0), 0u);
}

TEST(BitmapCanvas, FillWhiteUsesWhite) {
  CBitmapCanvas canvas(3, 2, BACKGROUND);
  canvas.FillWhite({1, 0, 3, 2});
  EXPECT_EQ(Picture(canvas), (std::vector<std::string>{".HH", ".HH"}));  // white = highlight
  EXPECT_EQ(canvas.PixelAt(1, 1), RGB_WHITE);
}

TEST(BitmapCanvas, SunkenEdgeDrawsTwoRings) {
  CBitmapCanvas canvas(8, 6, BACKGROUND);
  // The rings cover columns 0 to 6, so column 7 keeps the background. Where sides meet at the top
  // right and bottom left, the right and bottom colours win, and a field of 3 by 2 pixels stays
  // untouched inside.
  canvas.DrawSunkenEdge({0, 0, 7, 6});
  EXPECT_EQ(Picture(canvas), (std::vector<std::string>{
                                 "SSSSSSH.",
                                 "SDDDDLH.",
                                 "SD...LH.",
                                 "SD...LH.",
                                 "SLLLLLH.",
                                 "HHHHHHH.",
                             }));
}

TEST(BitmapCanvas, ProgressFaceOfAnIdleControl) {
  CBitmapCanvas canvas(10, 5, BACKGROUND);
  const CRect bounds{0, 0, 10, 5};
  canvas.FillWhite(bounds);
  canvas.FillSolid({0, 0, 1, 5}, RGB_BLUE);
  // The edge comes last: its shadow replaces the blue of column 0, which a later fill would cover
  // again.
  canvas.DrawSunkenEdge(bounds);
  // The one-pixel bar lies under the edge; the inside stays white.
  EXPECT_EQ(Picture(canvas)[2], "SDHHHHHHLH");
}

TEST(BitmapCanvas, TinyRectsDoNotOverrun) {
  CBitmapCanvas canvas(3, 3, BACKGROUND);
  // On a single pixel all sides fall together and the outer highlight is what remains. The next
  // rectangle is inverted and draws nothing; the sides of the third lie wholly outside the bitmap.
  canvas.DrawSunkenEdge({1, 1, 2, 2});
  canvas.DrawSunkenEdge({2, 2, 1, 1});
  canvas.DrawSunkenEdge({-5, -5, 40, 40});
  EXPECT_EQ(canvas.PixelAt(0, 0), BACKGROUND);
  EXPECT_EQ(canvas.PixelAt(1, 1), EDGE_HIGHLIGHT);
  CBitmapCanvas empty(0, 0);
  empty.FillSolid({0, 0, 5, 5}, RGB_BLUE);
  empty.DrawSunkenEdge({0, 0, 5, 5});
  EXPECT_EQ(empty.PixelAt(0, 0), 0u);
}

}  // namespace
}  // namespace pelmora::platform
