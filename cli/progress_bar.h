// A text progress bar on a terminal, drawn from the control's progress fields.
#pragma once

#include <cstdio>
#include <string>

#include "control/pelmora_ctrl.h"

namespace pelmora::cli {

class CProgressBar {
 public:
  CProgressBar(const CPelmoraCtrl& control, std::string label, std::FILE* out);
  // Runs on the host's thread: redraws the bar when the fields changed.
  void Update();
  // Runs on the host's thread: leaves the line.
  void Finish();
  // The bar as text, "label [#####     ]  42%", for a width of `cells`.
  static std::string Render(const std::string& label, double total, std::int32_t count, int cells);

 private:
  const CPelmoraCtrl& control;
  std::string label;
  std::FILE* out;
  std::string lastDrawn;
};

}  // namespace pelmora::cli
