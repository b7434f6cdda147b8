// Drawing surfaces for the control's face: the few GDI operations it uses.
#pragma once

#include <cstdint>

namespace pelmora::platform {

struct CRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
};

using ColorRef = std::uint32_t;  // 0x00BBGGRR, as Win32 COLORREF
constexpr ColorRef RGB_WHITE = 0x00FFFFFF;
constexpr ColorRef RGB_BLUE = 0x00FF0000;

class CCanvas {
 public:
  virtual ~CCanvas() = default;
  // The system's stock white brush.
  virtual void FillWhite(const CRect& rect) = 0;
  virtual void FillSolid(const CRect& rect, ColorRef color) = 0;
  // A sunken edge (EDGE_SUNKEN) on all four sides (BF_RECT) of rect.
  virtual void DrawSunkenEdge(const CRect& rect) = 0;
};

}  // namespace pelmora::platform
