// A software RGB bitmap canvas, the same on every platform: what the CLI and the tests draw on.
#pragma once

#include <vector>

#include "platform/canvas.h"

namespace pelmora::platform {

// The colours of the sunken edge, as the classic 3D system colours.
constexpr ColorRef EDGE_SHADOW = 0x00A0A0A0;     // outer top and left
constexpr ColorRef EDGE_DARK = 0x00696969;       // inner top and left
constexpr ColorRef EDGE_LIGHT = 0x00E3E3E3;      // inner bottom and right
constexpr ColorRef EDGE_HIGHLIGHT = 0x00FFFFFF;  // outer bottom and right

class CBitmapCanvas : public CCanvas {
 public:
  CBitmapCanvas(int width, int height, ColorRef background = 0);
  void FillWhite(const CRect& rect) override;
  void FillSolid(const CRect& rect, ColorRef color) override;
  void DrawSunkenEdge(const CRect& rect) override;

  int Width() const { return width; }
  int Height() const { return height; }
  ColorRef PixelAt(int x, int y) const;  // 0 outside the bitmap

 private:
  void SetPixel(int x, int y, ColorRef color);
  int width;
  int height;
  std::vector<ColorRef> pixels;
};

}  // namespace pelmora::platform
