/*
 * Draws the same shapes through the device-context canvas and the bitmap canvas and compares the
 * two pictures letter by letter. Each side's pixels are named by its own palette, the system's 3D
 * colours or the fixed edge constants, so the test compares the roles of the colours and not their
 * values.
 */
#include "platform/win32/hdc_canvas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bitmap_canvas.h"

namespace pelmora::platform {
namespace {

// The surface is wider than the shapes drawn on it, so that painting past their right side would
// show.
constexpr int WIDTH = 12;
constexpr int HEIGHT = 7;
constexpr COLORREF BACKGROUND = 0x00123456;

// A 32-bit memory bitmap selected into a memory device context.
class CMemoryDc {
 public:
  CMemoryDc() {
    dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = WIDTH;
    info.bmiHeader.biHeight = -HEIGHT;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Drawing reaches the bitmap only once it is selected; the object it displaces is kept for the
    // destructor.
    old = SelectObject(dc, bitmap);
    const RECT all{0, 0, WIDTH, HEIGHT};
    // Gives the device side the start colour that the bitmap canvas receives in its constructor.
    HBRUSH brush = CreateSolidBrush(BACKGROUND);
    FillRect(dc, &all, brush);
    DeleteObject(brush);
  }
  ~CMemoryDc() {
    // The bitmap must be deselected before it is deleted, and the context goes last.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  HDC Dc() const { return dc; }

 private:
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
};

// Names a colour: the edge colours by the system's 3D colours on the device side, by the
// bitmap canvas's constants on the other.
char Name(COLORREF color, COLORREF shadow, COLORREF dark, COLORREF light, COLORREF highlight) {
  // The first match wins. White has no letter of its own and is named through the highlight
  // colour.
  if (color == BACKGROUND) return '.';
  if (color == RGB_BLUE) return 'B';
  if (color == shadow) return 'S';
  if (color == dark) return 'D';
  if (color == light) return 'L';
  if (color == highlight) return 'H';
  return '?';
}

// Both canvases draw the same control face; their pictures must agree.
template <typename Draw>
void ExpectSamePicture(Draw draw) {
  CMemoryDc memory;
  CHdcCanvas device(memory.Dc());
  CBitmapCanvas bitmap(WIDTH, HEIGHT, BACKGROUND);
  draw(device);
  draw(bitmap);
  // GDI may batch drawing calls; the flush completes them before the pixels are read.
  GdiFlush();
  std::vector<std::string> fromDevice, fromBitmap;
  for (int y = 0; y < HEIGHT; ++y) {
    std::string d, b;
    for (int x = 0; x < WIDTH; ++x) {
      d += Name(GetPixel(memory.Dc(), x, y), GetSysColor(COLOR_BTNSHADOW),
                GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT),
                GetSysColor(COLOR_BTNHIGHLIGHT));
      b += Name(bitmap.PixelAt(x, y), EDGE_SHADOW, EDGE_DARK, EDGE_LIGHT, EDGE_HIGHLIGHT);
    }
    fromDevice.push_back(d);
    fromBitmap.push_back(b);
  }
  EXPECT_EQ(fromDevice, fromBitmap);
}

TEST(HdcCanvas, DrawsTheSameFaceAsTheBitmapCanvas) {
  ExpectSamePicture([](CCanvas& canvas) {
    const CRect bounds{1, 0, 11, 7};
    canvas.FillWhite(bounds);
    // The bar spans columns 1 to 4, and the edge then covers 1 and 2. A middle row therefore reads
    // ".SDBBHHHHLH." on both sides.
    canvas.FillSolid({1, 0, 5, 7}, RGB_BLUE);
    canvas.DrawSunkenEdge(bounds);
  });
}

TEST(HdcCanvas, SunkenEdgeMatchesOnAnEmptySurface) {
  ExpectSamePicture([](CCanvas& canvas) { canvas.DrawSunkenEdge({0, 0, 9, 6}); });
}

}  // namespace
}  // namespace pelmora::platform
