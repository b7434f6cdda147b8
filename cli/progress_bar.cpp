#include "cli/progress_bar.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "cli/printable.h"

namespace pelmora::cli {

namespace {
constexpr std::size_t FALLBACK_WIDTH = 80;
// The name's room at least, with each size of bar: a bar is worth less than a readable name.
constexpr std::size_t MIN_NAME_CELLS = 8;
constexpr std::size_t MIN_NAME_CELLS_NARROW_BAR = 16;
constexpr std::size_t MIN_NAME_CELLS_WIDE_BAR = 24;
constexpr std::size_t NARROW_BAR_CELLS = 10;
constexpr std::size_t WIDE_BAR_CELLS = 20;
// What each figure takes at most, so that the layout is chosen once for a width and kept while
// the figures change: "999.9 KiB", "99999" records, "999.9 KiB/s", "59:59", "ETA 59:59".
constexpr std::size_t AMOUNT_CELLS = 9;
constexpr std::size_t RECORD_DIGITS = 5;
constexpr std::size_t RATE_CELLS = 11;
constexpr std::size_t ELAPSED_CELLS = 5;
constexpr std::size_t ETA_CELLS = 9;
constexpr std::size_t UNKNOWN_INDEX_DIGITS = 3;     // a receive's file number
constexpr std::size_t BAR_FRAME_CELLS = 1 + 2 + 4;  // "[", "] ", "100%"
constexpr double UNIT_STEP = 1024.0;
const char* const RECORDS_UNIT = " records";
const char* const RECORDS_UNIT_SHORT = " rec";  // where the parts are one space apart
const char* const CLEAR_TO_END = "\x1b[K";

// Which parts the line shows at one width. It follows from the width and from what stays the
// same for a whole run (the protocol, the batch's size, records or bytes), never from the
// figures of the moment: the line keeps one layout while the files of a batch and the figures
// change.
struct CLayout {
  std::size_t barCells = WIDE_BAR_CELLS;  // 0: no bar
  bool name = true;
  bool total = true;     // the amount as done/total, else done alone
  bool protocol = true;  // "ymodem" before the file number
  bool head = true;      // the protocol and the file number
  bool elapsed = true;
  bool eta = true;
  bool rate = true;
  std::size_t gap = 2;  // spaces between the parts
};

std::size_t Digits(std::int64_t value) { return std::to_string(value).size(); }

std::string RecordsUnit(const CLayout& layout) {
  return layout.gap > 1 ? RECORDS_UNIT : RECORDS_UNIT_SHORT;
}

// Records are cut to whole numbers, so a rate of 3.7 shows as 3.
std::string Amount(const CProgressView& view, double value) {
  if (view.records) return std::to_string(static_cast<std::int64_t>(value));
  return CProgressBar::FormatBytes(value);
}

// fraction < 0: not known (a file of unknown size).
std::string Bar(double fraction, std::size_t cells) {
  if (fraction < 0) return "[" + std::string(cells, ' ') + "] --%";
  const std::size_t filled = static_cast<std::size_t>(std::floor(fraction * cells));
  return "[" + std::string(filled, '#') + std::string(cells - filled, ' ') + "] " +
         std::to_string(static_cast<int>(fraction * 100)) + "%";
}

std::string Head(const CProgressView& view, const CLayout& layout) {
  std::string index;
  if (view.fileIndex > 0) {
    index = std::to_string(view.fileIndex);
    if (view.fileCount > 0) index += "/" + std::to_string(view.fileCount);
  }
  if (!layout.protocol) return index;
  return index.empty() ? view.protocol : view.protocol + " " + index;
}

// The cells the head takes at most during the run.
std::size_t HeadCells(const CProgressView& view, const CLayout& layout) {
  std::size_t index = 0;
  if (view.fileCount > 0) {
    index = 2 * Digits(view.fileCount) + 1;
  } else if (view.fileIndex > 0) {
    index = UNKNOWN_INDEX_DIGITS;
  }
  if (!layout.protocol) return index;
  return DisplayWidth(view.protocol) + (index > 0 ? 1 + index : 0);
}

// The cells every part but the name takes at most in layout.
std::size_t ReservedCells(const CProgressView& view, const CLayout& layout) {
  const std::size_t amount = view.records ? RECORD_DIGITS : AMOUNT_CELLS;
  const std::size_t unit = view.records ? RecordsUnit(layout).size() : 0;
  std::size_t cells = 0;
  std::size_t parts = 0;
  auto add = [&](std::size_t part) {
    cells += part;
    ++parts;
  };
  if (layout.head) add(HeadCells(view, layout));
  if (layout.barCells > 0) add(layout.barCells + BAR_FRAME_CELLS);
  add((layout.total ? 2 * amount + 1 : amount) + unit);
  if (layout.rate) add(RATE_CELLS);
  if (layout.elapsed) add(ELAPSED_CELLS);
  if (layout.eta) add(ETA_CELLS);
  return cells + (parts > 0 ? (parts - 1) * layout.gap : 0);
}

bool Fits(const CProgressView& view, const CLayout& layout, std::size_t width) {
  std::size_t least = MIN_NAME_CELLS;
  if (layout.barCells == WIDE_BAR_CELLS) least = MIN_NAME_CELLS_WIDE_BAR;
  if (layout.barCells == NARROW_BAR_CELLS) least = MIN_NAME_CELLS_NARROW_BAR;
  const std::size_t name = layout.name ? 1 + least : 0;
  return ReservedCells(view, layout) + name <= width;
}

// The fullest layout that fits width: each step gives up the part least wanted of those left.
CLayout ChooseLayout(const CProgressView& view, std::size_t width) {
  using CStep = void (*)(CLayout&);
  static const CStep STEPS[] = {
      [](CLayout& l) { l.barCells = NARROW_BAR_CELLS; },
      [](CLayout& l) { l.barCells = 0; },
      [](CLayout& l) { l.total = false; },
      [](CLayout& l) { l.name = false; },
      [](CLayout& l) { l.gap = 1; },
      [](CLayout& l) { l.protocol = false; },
      [](CLayout& l) { l.head = false; },
      [](CLayout& l) { l.elapsed = false; },
      [](CLayout& l) { l.eta = false; },
      [](CLayout& l) { l.rate = false; },
  };
  CLayout layout;
  for (CStep step : STEPS) {
    if (Fits(view, layout, width)) break;
    step(layout);
  }
  return layout;
}

}  // namespace

// The text goes to out while the width is asked of fd, so both must belong to the same terminal.
// Neither is closed here.
CProgressBar::CProgressBar(std::FILE* out, int fd, int width)
    : out(out), fd(fd), fixedWidth(width) {}

std::string CProgressBar::FormatBytes(double bytes) {
  char text[32];
  // The smallest unit in which the figure has at most three digits before the point.
  if (bytes < 999.5) {
    std::snprintf(text, sizeof text, "%.0f B", std::max(bytes, 0.0));
    return text;
  }
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = bytes / UNIT_STEP;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(UNITS)) {
    value /= UNIT_STEP;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

std::string CProgressBar::FormatRate(double bytesPerSecond) {
  // Two significant digits below 1000 B/s, so that a steady rate does not redraw the line on
  // every tick.
  if (bytesPerSecond >= 100 && bytesPerSecond < 999.5) {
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

std::string CProgressBar::Render(const CProgressView& view, std::size_t width) {
  const CLayout layout = ChooseLayout(view, width);
  const std::string unit = view.records ? RecordsUnit(layout) : "";
  const std::string perSecond = view.records ? " rec/s" : "/s";
  std::vector<std::string> figures;
  if (layout.total && view.total >= 0) {
    figures.push_back(Amount(view, view.done) + "/" + Amount(view, view.total) + unit);
  } else {
    figures.push_back(Amount(view, view.done) + unit);
  }
  if (layout.rate) {
    const std::string rate = view.records ? Amount(view, view.rate) : FormatRate(view.rate);
    figures.push_back(view.rate > 0 ? rate + perSecond : "--" + perSecond);
  }
  if (layout.elapsed) figures.push_back(FormatDuration(view.elapsedSeconds));
  if (layout.eta) {
    if (view.total >= 0 && view.rate > 0) {
      const double left = std::max<double>(0.0, static_cast<double>(view.total - view.done));
      figures.push_back("ETA " + FormatDuration(left / view.rate));
    } else {
      figures.push_back("ETA --:--");
    }
  }
  const std::string gap(layout.gap, ' ');
  std::string line = layout.head ? Head(view, layout) : std::string();
  // The name takes the room the other parts leave at their widest, so that it keeps its cut
  // while the figures grow.
  if (layout.name && !view.name.empty()) {
    const std::size_t reserved = ReservedCells(view, layout) + 1;
    const std::size_t room = width > reserved ? width - reserved : 0;
    if (room > 0) line += (line.empty() ? "" : " ") + FitLeft(view.name, room);
  }
  if (layout.barCells > 0) {
    const double fraction = view.total > 0
                                ? std::clamp(static_cast<double>(view.done) / view.total, 0.0, 1.0)
                                : (view.total == 0 ? 1.0 : -1.0);
    line += (line.empty() ? "" : gap) + Bar(fraction, layout.barCells);
  }
  for (const std::string& figure : figures) line += (line.empty() ? "" : gap) + figure;
  if (DisplayWidth(line) > width) line = FitLeft(line, width);
  return line;
}

std::size_t CProgressBar::TerminalColumns(int fd) {
#ifndef _WIN32
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#else
  (void)fd;
#endif
  if (const char* columns = std::getenv("COLUMNS")) {
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0) return static_cast<std::size_t>(value);
  }
  return FALLBACK_WIDTH;
}

std::size_t CProgressBar::Width() const {
  if (fixedWidth > 0) return static_cast<std::size_t>(fixedWidth);
  return TerminalColumns(fd);
}

// One cell is left free: some terminals wrap on the last one.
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
