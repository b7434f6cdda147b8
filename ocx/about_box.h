// CAboutBox: the modal About box (dialog 1).
#pragma once

#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CAboutBox {
 public:
  // Runs on the host's thread. Shows the box modally, without an owner of its own, and
  // returns when the user closes it.
  static void Show();

 private:
  static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace pelmora::ocx
