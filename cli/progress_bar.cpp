#include "cli/progress_bar.h"

#include <algorithm>
#include <cmath>

namespace pelmora::cli {

CProgressBar::CProgressBar(const CPelmoraCtrl& control, std::string label, std::FILE* out)
    : control(control), label(std::move(label)), out(out) {}

std::string CProgressBar::Render(const std::string& label, double total, std::int32_t count,
                                 int cells) {
  double fraction = 0.0;
  if (total > 0.0) fraction = std::clamp(count / total, 0.0, 1.0);
  const int filled = static_cast<int>(std::floor(fraction * cells));
  std::string bar = label + " [";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(cells - filled), ' ');
  bar += "] ";
  const std::string percent =
      total > 0.0 ? std::to_string(static_cast<int>(fraction * 100)) + "%" : std::string("...");
  bar += std::string(percent.size() < 4 ? 4 - percent.size() : 0, ' ') + percent;
  return bar;
}

void CProgressBar::Update() {
  const std::string bar = Render(label, control.GetProgressTotal(), control.GetProgressCount(), 40);
  if (bar == lastDrawn) return;
  lastDrawn = bar;
  std::fprintf(out, "\r%s", bar.c_str());
  std::fflush(out);
}

void CProgressBar::Finish() {
  if (lastDrawn.empty()) return;
  std::fprintf(out, "\n");
  std::fflush(out);
  lastDrawn.clear();
}

}  // namespace pelmora::cli
