// CAboutBox: dialog 1 of the module's resources.
#include "ocx/about_box.h"

#include "ocx/module.h"
#include "resources/resource_ids.h"

namespace pelmora::ocx {

// Runs on the host's thread.
void CAboutBox::Show() {
  DialogBoxParamW(CModule::Instance().Handle(), MAKEINTRESOURCEW(IDD_ABOUTBOX), nullptr, DialogProc,
                  0);
}

// Runs on the host's thread.
INT_PTR CALLBACK CAboutBox::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace pelmora::ocx
