/*
 * Copies what is known of the current file into the progress view, leaving unknown fields alone
 * and capping the done bytes at the new total.
 */
#include "cli/current_file.h"

#include <algorithm>

#include "cli/printable.h"

namespace pelmora::cli {

void ShowCurrentFile(CProgressView& view, const CCurrentFile& file) {
  if (file.name.empty()) return;
  view.name = Printable(file.name);
  if (file.index > 0) view.fileIndex = file.index;
  if (file.count > 0) view.fileCount = file.count;
  if (file.size >= 0) {
    view.total = file.size;
    view.done = std::min(view.done, view.total);
  }
}

}  // namespace pelmora::cli
