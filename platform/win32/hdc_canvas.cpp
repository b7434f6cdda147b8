#include "platform/win32/hdc_canvas.h"

#include <memory>
#include <type_traits>

namespace pelmora::platform {

namespace {

RECT ToRect(const CRect& rect) { return RECT{rect.left, rect.top, rect.right, rect.bottom}; }

struct CBrushDeleter {
  void operator()(HBRUSH brush) const { DeleteObject(brush); }
};
using CBrush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, CBrushDeleter>;

}  // namespace

void CHdcCanvas::FillWhite(const CRect& rect) {
  const RECT r = ToRect(rect);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
}

void CHdcCanvas::FillSolid(const CRect& rect, ColorRef color) {
  const CBrush brush(CreateSolidBrush(color));
  if (!brush) return;
  const RECT r = ToRect(rect);
  FillRect(dc, &r, brush.get());
}

void CHdcCanvas::DrawSunkenEdge(const CRect& rect) {
  RECT r = ToRect(rect);
  DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT);
}

}  // namespace pelmora::platform
