// Window capture through GDI and a small PNG encoder.
#include "tests/win/screenshot.h"

#include <array>
#include <cstdio>

#include "tests/win/ocx_dib.h"

namespace pelmora::testing {

namespace {

// Copies a window's rectangle from the screen into a bitmap and writes such pixels as an
// uncompressed PNG file. CaptureWindow yields a CImage, which SavePng passes to EncodePng; there
// the rows become one zlib stream wrapped in checksummed chunks. A failed capture is an image of
// zero size, which SavePng refuses.
constexpr std::size_t STORED_BLOCK_MAX = 65535;

// The inversions on entry and exit cancel between calls, so passing an earlier result as crc
// continues that checksum over further bytes.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> values{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      values[n] = c;
    }
    return values;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Reducing at each step keeps both sums below 65521, so each fits its 16 bits. No input gives 1;
// the single byte 0x61 gives 0x00620062.
std::uint32_t Adler32(const std::vector<std::uint8_t>& data) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutChunk(std::vector<std::uint8_t>& out, const char type[4],
              const std::vector<std::uint8_t>& data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers type and data but not the length, so the start is taken after it. It is an
  // offset because the inserts may move the buffer.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBigEndian(out, Crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored deflate blocks.
std::vector<std::uint8_t> ZlibStored(const std::vector<std::uint8_t>& raw) {
  // Read as one big-endian number, the two header bytes must be a multiple of 31: 0x7801 is 31 *
  // 991.
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t position = 0;
  // Runs once even for empty input, because a deflate stream needs a final block.
  do {
    // A stored block's length field has 16 bits. 70000 bytes become a block of 65535 and a last
    // one of 4465, whose length bytes are 71 11 and complement bytes 8E EE.
    const std::size_t length = std::min(STORED_BLOCK_MAX, raw.size() - position);
    const bool last = position + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(~length & 0xFF));
    out.push_back(static_cast<std::uint8_t>((~length >> 8) & 0xFF));
    out.insert(out.end(), raw.begin() + static_cast<long>(position),
               raw.begin() + static_cast<long>(position + length));
    position += length;
  } while (position < raw.size());
  // Taken over the raw bytes, without the block headers.
  PutBigEndian(out, Adler32(raw));
  return out;
}

// Without a window manager nobody draws the caption bar on the virtual screen: the picture
// gets it as the system draws a caption (title and icon).
void DrawCaptionBar(HWND window, HDC target, const RECT& bounds) {
  // WS_CAPTION consists of two style bits, one of which is WS_BORDER, so a plain non-zero test
  // would accept windows that only have a border.
  if ((GetWindowLongW(window, GWL_STYLE) & WS_CAPTION) != WS_CAPTION) return;
  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const int border = origin.x - bounds.left;
  const int top = origin.y - bounds.top;
  const int captionHeight = GetSystemMetrics(SM_CYCAPTION);
  if (top < captionHeight) return;
  // With a border of 3, a client area starting 25 below the window's top, a caption height of 19
  // and a width of 300, this is {3, 6, 297, 25}.
  RECT caption{border, top - captionHeight, bounds.right - bounds.left - border, top};
  DrawCaption(window, target, &caption, DC_ACTIVE | DC_TEXT | DC_ICON | DC_GRADIENT);
}

}  // namespace

// An image with no pixels or just one also counts as blank.
bool CImage::IsBlank() const {
  for (std::size_t i = 3; i + 2 < rgb.size(); i += 3) {
    if (rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2]) return false;
  }
  return true;
}

CImage CaptureWindow(HWND window) {
  RECT bounds{};
  if (!GetWindowRect(window, &bounds)) return CImage();
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  if (width <= 0 || height <= 0) return CImage();
  CDib dib(width, height);
  HDC screen = GetDC(nullptr);
  // The source is the screen, so anything that covers the window is captured too.
  BitBlt(dib.Dc(), 0, 0, width, height, screen, bounds.left, bounds.top, SRCCOPY);
  ReleaseDC(nullptr, screen);
  // Must follow the copy, which would paint over the caption.
  DrawCaptionBar(window, dib.Dc(), bounds);
  return dib.Image();
}

std::vector<std::uint8_t> EncodePng(const CImage& image) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  PutBigEndian(header, static_cast<std::uint32_t>(image.width));
  PutBigEndian(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  PutChunk(out, "IHDR", header);
  std::vector<std::uint8_t> raw;
  const std::size_t row = static_cast<std::size_t>(image.width) * 3;
  // Each row is preceded by its filter byte: a 2 x 2 image takes (6 + 1) * 2 = 14 bytes.
  raw.reserve((row + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), image.rgb.begin() + static_cast<long>(y * row),
               image.rgb.begin() + static_cast<long>((y + 1) * row));
  }
  PutChunk(out, "IDAT", ZlibStored(raw));
  PutChunk(out, "IEND", {});
  return out;
}

bool SavePng(const CImage& image, const std::wstring& path) {
  if (image.width <= 0 || image.height <= 0) return false;
  for (std::size_t slash = path.find_first_of(L"\\/"); slash != std::wstring::npos;
       slash = path.find_first_of(L"\\/", slash + 1)) {
    // Failure is ignored because existing folders fail as well; a folder that is really missing
    // shows when the file is opened.
    CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
  }
  const std::vector<std::uint8_t> bytes = EncodePng(image);
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs even after a short write, and its result counts because it flushes buffered bytes.
  return fclose(file) == 0 && written;
}

std::wstring ScreenshotPath(const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"PELMORA_SCREENSHOT_DIR", folder, MAX_PATH);
  // The length is 0 when the variable is unset and at least MAX_PATH when the value does not fit;
  // both lead to the default folder.
  const std::wstring base = length > 0 && length < MAX_PATH ? folder : L"screenshots";
  return base + L"\\" + name;
}

}  // namespace pelmora::testing
