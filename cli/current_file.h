// The file a transfer is on, as the progress line shows it: its name, its size and its place
// in the batch, taken from the control as plain values.
//
// Threads: plain values and pure functions, for any thread.
#pragma once

#include <cstdint>
#include <string>

#include "cli/progress_bar.h"

namespace pelmora::cli {

struct CCurrentFile {
  std::string name;        // as the protocol names it; empty when not known
  std::int64_t size = -1;  // bytes; -1 when not known
  std::int32_t index = 0;  // 1-based place in the batch; 0 when not known
  std::int32_t count = 0;  // files in the batch; 0 when not known (a receive)
};

// What the control says of the file under way (its GetCurrentFile). A control
// without that report gives an empty CCurrentFile: the line then shows what the progress
// fields alone tell.
template <class TControl>
CCurrentFile CurrentFileOf(const TControl& control) {
  if constexpr (requires { control.GetCurrentFile(); }) {
    const auto start = control.GetCurrentFile();
    return {start.name, start.size, start.index, start.count};
  } else {
    return {};
  }
}

// view with the name, the place and the size that file tells; what it does not
// tell stays as view had it. Nothing changes while file has no name.
void ShowCurrentFile(CProgressView& view, const CCurrentFile& file);

}  // namespace pelmora::cli
