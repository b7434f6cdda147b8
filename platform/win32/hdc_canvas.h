// The Windows drawing surface: a device context, drawn with the stock white brush, solid
// brushes and the system's sunken edge.
#pragma once

#include <windows.h>

#include "platform/canvas.h"

namespace pelmora::platform {

class CHdcCanvas : public CCanvas {
 public:
  explicit CHdcCanvas(HDC dc) : dc(dc) {}
  void FillWhite(const CRect& rect) override;
  void FillSolid(const CRect& rect, ColorRef color) override;
  void DrawSunkenEdge(const CRect& rect) override;

 private:
  HDC dc;
};

}  // namespace pelmora::platform
