// CInPlaceWindow: the control's visible window while a container has it in-place active. It
// paints the progress bar through the control's draw handler and reports its destruction.
//
// Threads: the host's thread, which owns the window.
#pragma once

#include <functional>

#include "control/pelmora_ctrl.h"
#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CInPlaceWindow {
 public:
  // onDestroyed runs when the window goes, whoever destroys it (the container or Destroy()).
  CInPlaceWindow(CPelmoraCtrl& control, std::function<void()> onDestroyed);
  ~CInPlaceWindow();
  CInPlaceWindow(const CInPlaceWindow&) = delete;
  CInPlaceWindow& operator=(const CInPlaceWindow&) = delete;

  // A visible child of parent at position.
  bool Create(HWND parent, const RECT& position);
  void Destroy();
  void Move(const RECT& position);
  void Show(bool visible);
  // Asks for a repaint with the current progress.
  void Invalidate();
  HWND Handle() const { return window; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Paint();

  CPelmoraCtrl& control;
  std::function<void()> onDestroyed;
  HWND window = nullptr;
};

}  // namespace pelmora::ocx
