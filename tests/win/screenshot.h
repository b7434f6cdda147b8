// Screenshots of the host's windows for a person to look at: the window's pixels as shown on
// the screen, written as a PNG file (8-bit RGB, uncompressed deflate blocks).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora::testing {

struct CImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
  // True when every pixel has the same colour (nothing drawn).
  bool IsBlank() const;
};

// Runs on any thread. The window's rectangle as the screen shows it; empty on failure.
CImage CaptureWindow(HWND window);
// The PNG file's bytes.
std::vector<std::uint8_t> EncodePng(const CImage& image);
// Writes the image to path (directories are created); false on failure.
bool SavePng(const CImage& image, const std::wstring& path);
// Where a screenshot called name goes: the folder named by PELMORA_SCREENSHOT_DIR, else
// screenshots\ in the working directory.
std::wstring ScreenshotPath(const wchar_t* name);

}  // namespace pelmora::testing
