// CDib: a 32-bit memory bitmap with a device context, for reading back what was drawn; its
// picture goes to a PNG file through screenshot.h.
#pragma once

#include <windows.h>

#include <cstdint>

#include "tests/win/screenshot.h"

namespace pelmora::testing {

class CDib {
 public:
  CDib(int width, int height);
  ~CDib();
  CDib(const CDib&) = delete;
  CDib& operator=(const CDib&) = delete;

  HDC Dc() const { return dc; }
  int Width() const { return width; }
  int Height() const { return height; }
  // 0x00BBGGRR, as a COLORREF.
  std::uint32_t Pixel(int x, int y) const;
  // How many pixels of the middle row have the colour (a COLORREF): the width of a bar.
  int CountInMiddleRow(std::uint32_t colour) const;
  // Copies a window's client area (as it shows on the screen) into this bitmap.
  bool CaptureWindow(HWND window);
  // What the bitmap holds, for SavePng.
  CImage Image() const;

 private:
  int width;
  int height;
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  std::uint32_t* bits = nullptr;  // rows top to bottom, 0x00RRGGBB
};

}  // namespace pelmora::testing
