/*
 * Turns a snapshot of a transfer into one line of text and keeps that line current on a terminal.
 * Show and ShowText take the width anew each time, fit their text to one cell less and hand it to
 * Draw, which skips text equal to the last drawn. Clear and Finish forget that text, so whatever
 * comes next is drawn even if it is the same.
 */
#include "cli/progress_bar.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "cli/printable.h"

namespace pelmora::cli {

namespace {
constexpr std::size_t FALLBACK_WIDTH = 80;
constexpr std::size_t MIN_NAME_CELLS = 8;
constexpr std::size_t MIN_BAR_CELLS = 10;
constexpr std::size_t WIDE_BAR_CELLS = 20;
// What the rate, the ETA and the time gone usually take at most: "999.9 KiB/s", "ETA 59:59".
constexpr std::size_t RESERVED_RATE_CELLS = 11;
constexpr std::size_t RESERVED_ETA_CELLS = 9;
constexpr std::size_t RESERVED_ELAPSED_CELLS = 5;
const char* const CLEAR_TO_END = "\x1b[K";

struct CField {
  std::string text;
  int priority;  // lower goes first when the line is too narrow
};

// Records are cut to whole numbers, so a rate of 3.7 shows as 3.
std::string Amount(const CProgressView& view, double value) {
  if (view.records) return std::to_string(static_cast<std::int64_t>(value));
  return CProgressBar::FormatBytes(value);
}

// fraction must lie in 0 to 1, as Render clamps it, or cells - filled would wrap around. Both
// figures round down: 0.456 in 20 cells gives 9 marks, 11 blanks and 45%.
std::string Bar(double fraction, std::size_t cells) {
  const std::size_t filled = static_cast<std::size_t>(std::floor(fraction * cells));
  return "[" + std::string(filled, '#') + std::string(cells - filled, ' ') + "] " +
         std::to_string(static_cast<int>(fraction * 100)) + "%";
}

std::size_t Cells(const std::vector<CField>& fields) {
  std::size_t cells = 0;
  for (const CField& field : fields) cells += DisplayWidth(field.text) + 2;
  return cells;
}

}  // namespace

// The text goes to out while the width is asked of fd, so both must belong to the same terminal.
// Neither is closed here.
CProgressBar::CProgressBar(std::FILE* out, int fd, int width)
    : out(out), fd(fd), fixedWidth(width) {}

std::string CProgressBar::FormatBytes(double bytes) {
  char text[32];
  // Each unit lasts until ten of the next: 10239 shows as "10239 B", 10240 as "10.0 KiB".
  if (bytes < 10 * 1024.0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 10 * 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

std::string CProgressBar::FormatRate(double bytesPerSecond) {
  // Two significant digits below 1000 B/s, so that a steady rate does not redraw the line on
  // every tick.
  if (bytesPerSecond >= 100 && bytesPerSecond < 1000) {
    return FormatBytes(std::round(bytesPerSecond / 10) * 10);
  }
  return FormatBytes(bytesPerSecond);
}

std::string CProgressBar::FormatDuration(double seconds) {
  // Rounding comes before the split into minutes and seconds, so 59.6 gives "1:00" and not "0:60".
  const long total = std::lround(std::max(seconds, 0.0));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// The width is shared out in order: the figures first, less those dropped, then the name, and the
// bar only from what is left.
std::string CProgressBar::Render(const CProgressView& view, std::size_t width) {
  // Left: protocol, file i of n and the name; right: the figures, each with a priority.
  std::string head = view.protocol;
  if (view.fileIndex > 0) {
    head += " " + std::to_string(view.fileIndex);
    if (view.fileCount > 0) head += "/" + std::to_string(view.fileCount);
  }
  std::vector<CField> figures;
  const std::string unit = view.records ? " records" : "";
  if (view.total >= 0) {
    figures.push_back({Amount(view, view.done) + "/" + Amount(view, view.total) + unit, 6});
  } else {
    figures.push_back({Amount(view, view.done) + unit, 6});
  }
  const std::string perSecond = view.records ? " rec/s" : "/s";
  if (view.rate > 0) {
    figures.push_back(
        {(view.records ? Amount(view, view.rate) : FormatBytes(view.rate)) + perSecond, 4});
  } else {
    figures.push_back({"--" + perSecond, 4});
  }
  figures.push_back({FormatDuration(view.elapsedSeconds), 2});
  if (view.total >= 0 && view.rate > 0) {
    // An amount done beyond the total counts as nothing left. With 300 KiB left at 2 KiB/s the
    // field reads "ETA 2:30".
    const double left = std::max<double>(0.0, static_cast<double>(view.total - view.done));
    figures.push_back({"ETA " + FormatDuration(left / view.rate), 3});
  } else {
    figures.push_back({"ETA --:--", 3});
  }
  const double fraction =
      view.total > 0 ? std::clamp(static_cast<double>(view.done) / view.total, 0.0, 1.0) : 0.0;

  const std::size_t nameCells = DisplayWidth(view.name);
  const std::size_t headCells = DisplayWidth(head);
  auto fixedCells = [&]() { return headCells + Cells(figures); };
  // Drop the figures that do not fit, least wanted first, keeping room for a short name.
  for (int priority = 1; priority <= 6; ++priority) {
    const std::size_t wanted =
        fixedCells() + (view.name.empty() ? 0 : 1 + std::min(nameCells, MIN_NAME_CELLS));
    if (wanted <= width) break;
    figures.erase(std::remove_if(figures.begin(), figures.end(),
                                 [&](const CField& f) { return f.priority == priority; }),
                  figures.end());
  }
  std::string line = head;
  // The sizes are unsigned, so a head and figures wider than the line must give 0 here, not a huge
  // number.
  std::size_t room = width > fixedCells() ? width - fixedCells() : 0;
  if (!view.name.empty() && room > 1) {
    const std::string name = FitLeft(view.name, std::min(nameCells, room - 1));
    line += " " + name;
    room -= 1 + DisplayWidth(name);
  }
  // The bar in one of two sizes, chosen as if every figure had its widest usual text (the
  // amount done as wide as the total): the bar keeps its length while the figures change.
  const std::size_t barOverhead = 2 + 2 + 4;  // "  [", "] ", "100%"
  std::size_t reserved = 0;
  for (const CField& field : figures) {
    std::size_t widest = DisplayWidth(field.text);
    if (field.priority == 6 && view.total >= 0) {
      // For a total of "488.3 KiB" this reserves 19 cells, though "0 B/488.3 KiB" takes only 13 at
      // the start.
      widest = 2 * DisplayWidth(Amount(view, view.total)) + 1 + unit.size();
    } else if (field.priority == 4) {
      widest = std::max<std::size_t>(widest, RESERVED_RATE_CELLS);
    } else if (field.priority == 3 || field.priority == 2) {
      widest = std::max<std::size_t>(
          widest, field.priority == 3 ? RESERVED_ETA_CELLS : RESERVED_ELAPSED_CELLS);
    }
    // The real text can be wider than the estimate: "5120.0 KiB/12.0 MiB" takes 19 cells where
    // twice the total's width plus one is 17.
    reserved += std::max(widest, DisplayWidth(field.text)) + 2;
  }
  const std::size_t used = DisplayWidth(line) + reserved;
  const std::size_t barRoom = width > used ? width - used : 0;
  if (view.total > 0 && barRoom >= MIN_BAR_CELLS + barOverhead) {
    line += "  " +
            Bar(fraction, barRoom >= WIDE_BAR_CELLS + barOverhead ? WIDE_BAR_CELLS : MIN_BAR_CELLS);
  }
  for (const CField& field : figures) line += "  " + field.text;
  // With every figure dropped, the protocol and file numbers alone can still exceed a very narrow
  // width.
  if (DisplayWidth(line) > width) line = FitLeft(line, width);
  return line;
}

// A width given to the constructor wins, then the terminal's own, then COLUMNS. A terminal
// reporting 0 columns or a COLUMNS that is not a positive number falls through to the next choice.
std::size_t CProgressBar::Width() const {
  if (fixedWidth > 0) return static_cast<std::size_t>(fixedWidth);
#ifndef _WIN32
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  if (const char* columns = std::getenv("COLUMNS")) {
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0) return static_cast<std::size_t>(value);
  }
  return FALLBACK_WIDTH;
}

// Runs on the main thread. One cell is left free: some terminals wrap on the last one.
void CProgressBar::Draw(const std::string& line) {
  if (line == lastDrawn) return;
  lastDrawn = line;
  // The new text overwrites the old from the first column, and the clear then removes the tail of
  // a longer one. Without a newline, a buffered stream could hold the text back, hence the flush.
  std::fprintf(out, "\r%s%s", line.c_str(), CLEAR_TO_END);
  std::fflush(out);
}

void CProgressBar::Show(const CProgressView& view) {
  const std::size_t width = Width();
  Draw(Render(view, width > 1 ? width - 1 : 1));
}

void CProgressBar::ShowText(const std::string& text) {
  const std::size_t width = Width();
  const std::size_t cells = width > 1 ? width - 1 : 1;
  // The text reaches the terminal unescaped, so callers pass names through Printable first.
  Draw(FitRight(text, cells));
}

void CProgressBar::Clear() {
  if (lastDrawn.empty()) return;
  std::fprintf(out, "\r%s", CLEAR_TO_END);
  std::fflush(out);
  lastDrawn.clear();
}

void CProgressBar::Finish() {
  if (lastDrawn.empty()) return;
  std::fprintf(out, "\n");
  std::fflush(out);
  lastDrawn.clear();
}

}  // namespace pelmora::cli
