// CDib: a 32-bit memory bitmap with a device context.
#include "tests/win/ocx_dib.h"

namespace pelmora::testing {

// Builds a 32-bit bitmap whose memory GDI draws into through dc and the readers see through bits.
// Pixel and Image call GdiFlush before reading, because GDI may still hold batched drawing that
// has not reached the memory. CountInMiddleRow goes through Pixel, so it compares COLORREF values.
CDib::CDib(int width, int height) : width(width), height(height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  dc = CreateCompatibleDC(nullptr);
  void* pixels = nullptr;
  bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  bits = static_cast<std::uint32_t*>(pixels);
  if (bitmap) previous = SelectObject(dc, bitmap);
}

CDib::~CDib() {
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  if (previous) SelectObject(dc, previous);
  if (bitmap) DeleteObject(bitmap);
  if (dc) DeleteDC(dc);
}

std::uint32_t CDib::Pixel(int x, int y) const {
  GdiFlush();
  // A 32-bit row needs no padding, so row y starts at y * width. The mask drops the unused top
  // byte: 0xFF336699 becomes 0x336699, returned as 0x996633.
  const std::uint32_t rgb = bits[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF;
  // DIB memory is 0x00RRGGBB; turn it into a COLORREF.
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

int CDib::CountInMiddleRow(std::uint32_t colour) const {
  int count = 0;
  for (int x = 0; x < width; ++x) count += Pixel(x, height / 2) == colour ? 1 : 0;
  return count;
}

bool CDib::CaptureWindow(HWND window) {
  const HDC source = GetDC(window);
  if (!source) return false;
  const BOOL copied = BitBlt(dc, 0, 0, width, height, source, 0, 0, SRCCOPY);
  ReleaseDC(window, source);
  return copied != FALSE;
}

CImage CDib::Image() const {
  GdiFlush();
  CImage image;
  image.width = width;
  image.height = height;
  image.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    image.rgb.push_back(static_cast<std::uint8_t>(bits[i] >> 16));
    image.rgb.push_back(static_cast<std::uint8_t>(bits[i] >> 8));
    image.rgb.push_back(static_cast<std::uint8_t>(bits[i]));
  }
  return image;
}

}  // namespace pelmora::testing
