// CCancelToken: the one cancellation of one transfer.
//
// Begin makes a token for each accepted transfer; a break, the destruction of the control's
// window and the destruction of the control set it. The engine tests it at every pass of its
// waits and never clears it, so a break that came while the transfer was still starting is
// not lost.
#pragma once

#include <atomic>

namespace pelmora {

class CCancelToken {
 public:
  // Any thread. Setting it again changes nothing.
  void Cancel() { cancelled.store(true); }
  // Any thread.
  bool IsCancelled() const { return cancelled.load(); }

 private:
  std::atomic<bool> cancelled{false};
};

}  // namespace pelmora
