// CReaperWindow: a message-only window that runs a call later, when its thread next
// dispatches messages. An object released by the host from inside one of its own event
// handlers is deleted this way, once the event has returned through the control.
//
// Threads: the thread that creates the window owns it; Post and the queued calls run there.
#pragma once

#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CReaperWindow {
 public:
  using Call = void (*)(void* argument);

  CReaperWindow() = default;
  ~CReaperWindow();
  CReaperWindow(const CReaperWindow&) = delete;
  CReaperWindow& operator=(const CReaperWindow&) = delete;

  // Creates the window on the calling thread, which then owns it.
  bool Create();
  // Queues call(argument); false when there is no window.
  bool Post(Call call, void* argument);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND window = nullptr;
};

}  // namespace pelmora::ocx
