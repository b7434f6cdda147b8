// The About box: dialog 1 with the module's icon, its name and version and one button.
#include "ocx/about_box.h"

#include "ocx/module.h"
#include "resources/resource_ids.h"

namespace pelmora::ocx {

namespace {

INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;  // the focus goes to the default button
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(window, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

bool ShowAboutBox(HWND owner) {
  return DialogBoxParamW(CModule::Instance().Handle(), MAKEINTRESOURCEW(IDD_ABOUTBOX), owner,
                         &AboutProc, 0) > 0;
}

}  // namespace pelmora::ocx
