// CProgressBar: the transfer's one status line on a terminal. It shows the protocol, the file
// (i of n), the bytes done of the total, the rate, the time gone and the time left, fitted to
// the terminal's width; it redraws in place and only when the text changed, and it never
// wraps. The layout (bar or not, which figures) follows from the width and from what stays the
// same for a run, so it does not jump while the files of a batch and the figures change; at
// narrow widths the bar, the name, the total and the protocol go first, the amount done, the
// rate, the time gone and the ETA stay.
//
// Threads: an object belongs to the thread that draws with it (the main thread); the static
// formatting functions may run on any thread.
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

  // Shows view, redrawing only when the text changed.
  void Show(const CProgressView& view);
  // Shows a status text on the line instead.
  void ShowText(const std::string& text);
  // Empties the line so that another line can be printed there; the next Show draws again.
  void Clear();
  // Leaves the line as it is, with the cursor on the next one.
  void Finish();

  // The line for view in at most width cells.
  static std::string Render(const CProgressView& view, std::size_t width);
  // "980 B", "12.5 KiB", "5.0 MiB": the smallest unit with at most three digits before the
  // point.
  static std::string FormatBytes(double bytes);
  // A rate in bytes per second, without the "/s": "940 B", "11.2 KiB".
  static std::string FormatRate(double bytesPerSecond);
  // "1:05", "1:02:03".
  static std::string FormatDuration(double seconds);
  // The columns of the terminal on fd (else $COLUMNS, else 80).
  static std::size_t TerminalColumns(int fd);

 private:
  std::size_t Width() const;
  void Draw(const std::string& line);

  std::FILE* out;
  int fd;
  int fixedWidth;
  std::string lastDrawn;
};

}  // namespace pelmora::cli
