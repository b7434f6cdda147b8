// CProgressBar: the transfer's one status line on a terminal. It shows the protocol, the file
// (i of n), the bytes done of the total, the rate, the time gone and the time left, fitted to
// the terminal's width; it redraws in place and only when the text changed, and it never
// wraps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pelmora::cli {

// What the line shows; the transfer command fills it once per tick.
struct CProgressView {
  std::string protocol;        // "ymodem"
  std::string name;            // printable file name; empty when not known
  std::int32_t fileIndex = 0;  // 1-based; 0 when not known
  std::int32_t fileCount = 0;  // 0 when not known
  std::int64_t done = 0;       // bytes (records for BHT)
  std::int64_t total = -1;     // -1 when not known
  bool records = false;        // done and total count BHT records
  double elapsedSeconds = 0;
  double rate = 0;  // units per second; 0 when not known yet
};

class CProgressBar {
 public:
  // out is a terminal; width 0 asks the terminal for its width at each draw.
  CProgressBar(std::FILE* out, int fd, int width = 0);

  // Runs on the main thread: shows view, redrawing only when the text changed.
  void Show(const CProgressView& view);
  // Runs on the main thread: shows a status text on the line instead.
  void ShowText(const std::string& text);
  // Runs on the main thread: empties the line so that another line can be printed there; the
  // next Show draws again.
  void Clear();
  // Runs on the main thread: leaves the line as it is, with the cursor on the next one.
  void Finish();

  // Any thread. The line for view in at most width cells.
  static std::string Render(const CProgressView& view, std::size_t width);
  // Any thread. "12.5 KiB", "980 B", "3.2 MiB".
  static std::string FormatBytes(double bytes);
  // Any thread. A rate in bytes per second, without the "/s": "940 B", "11.2 KiB".
  static std::string FormatRate(double bytesPerSecond);
  // Any thread. "1:05", "1:02:03".
  static std::string FormatDuration(double seconds);

 private:
  std::size_t Width() const;
  void Draw(const std::string& line);

  std::FILE* out;
  int fd;
  int fixedWidth;
  std::string lastDrawn;
};

}  // namespace pelmora::cli
