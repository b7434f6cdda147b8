// CReaperWindow: deferred calls through a message-only window.
#include "ocx/reaper_window.h"

#include "ocx/module.h"

namespace pelmora::ocx {

namespace {

constexpr wchar_t CLASS_NAME[] = L"PelmoraReaperWindow";
constexpr UINT WM_RUN_CALL = WM_APP + 1;

}  // namespace

CReaperWindow::~CReaperWindow() {
  if (window) DestroyWindow(window);
}

bool CReaperWindow::Create() {
  const HINSTANCE instance = CModule::Instance().Handle();
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = CLASS_NAME;
  // A second registration of the class fails harmlessly.
  if (RegisterClassW(&windowClass)) CModule::Instance().AddWindowClass(CLASS_NAME);
  window =
      CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  return window != nullptr;
}

bool CReaperWindow::Post(Call call, void* argument) {
  if (!window) return false;
  return PostMessageW(window, WM_RUN_CALL, reinterpret_cast<WPARAM>(call),
                      reinterpret_cast<LPARAM>(argument)) != FALSE;
}

// The call may destroy this window's owner: nothing of the object
// is touched after it.
LRESULT CALLBACK CReaperWindow::WindowProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  if (message == WM_RUN_CALL) {
    reinterpret_cast<Call>(wParam)(reinterpret_cast<void*>(lParam));
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace pelmora::ocx
