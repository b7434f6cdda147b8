#include "platform/bitmap_canvas.h"

#include <algorithm>

namespace pelmora::platform {

CBitmapCanvas::CBitmapCanvas(int width, int height, ColorRef background)
    : width(std::max(width, 0)),
      height(std::max(height, 0)),
      pixels(static_cast<std::size_t>(this->width) * static_cast<std::size_t>(this->height),
             background) {}

void CBitmapCanvas::FillWhite(const CRect& rect) { FillSolid(rect, RGB_WHITE); }

// Clipped to the bitmap; an empty or inverted rect fills nothing.
void CBitmapCanvas::FillSolid(const CRect& rect, ColorRef color) {
  const int left = std::max(rect.left, 0);
  const int top = std::max(rect.top, 0);
  const int right = std::min(rect.right, width);
  const int bottom = std::min(rect.bottom, height);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) SetPixel(x, y, color);
  }
}

// Two rings: the outer one shadow on top and left, highlight on
// bottom and right; the inner one dark on top and left, light on bottom and right. The
// bottom-left and top-right corners of each ring take the bottom and right colour.
void CBitmapCanvas::DrawSunkenEdge(const CRect& rect) {
  auto ring = [this](int left, int top, int right, int bottom, ColorRef topLeft,
                     ColorRef bottomRight) {
    if (right <= left || bottom <= top) return;
    FillSolid({left, top, right - 1, top + 1}, topLeft);        // top
    FillSolid({left, top, left + 1, bottom - 1}, topLeft);      // left
    FillSolid({left, bottom - 1, right, bottom}, bottomRight);  // bottom
    FillSolid({right - 1, top, right, bottom}, bottomRight);    // right
  };
  ring(rect.left, rect.top, rect.right, rect.bottom, EDGE_SHADOW, EDGE_HIGHLIGHT);
  ring(rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1, EDGE_DARK, EDGE_LIGHT);
}

ColorRef CBitmapCanvas::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
}

void CBitmapCanvas::SetPixel(int x, int y, ColorRef color) {
  pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] = color;
}

}  // namespace pelmora::platform
