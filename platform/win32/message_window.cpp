#include "platform/message_window.h"

#include <windows.h>

#include <mutex>

namespace pelmora::platform {

// Reaches the protected members of a window from the window procedure.
class CWindowDispatch {
 public:
  static MessageLong Call(CMessageWindow* window, std::uint32_t message, MessageParam wParam,
                          MessageLong lParam) {
    return window->OnMessage(message, wParam, lParam);
  }
};

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"PelmoraMessageWindow";

// The system's own messages (below WM_USER) go to the
// default procedure; the window object sees WM_USER and above.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<CMessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr || message < WM_USER) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return CWindowDispatch::Call(window, message, wParam, lParam);
}

// The module holding this code: the executable, or the control's DLL.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&WindowProc), &module);
  return module;
}

// Runs on any thread; registers the window class once per module.
bool RegisterWindowClass() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = ThisModule();
    windowClass.lpszClassName = WINDOW_CLASS;
    registered =
        RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  });
  return registered;
}

}  // namespace

CMessageWindow::CMessageWindow() = default;

CMessageWindow::~CMessageWindow() { Destroy(); }

bool CMessageWindow::Create() {
  if (handle != 0) return true;
  if (!RegisterWindowClass()) return false;
  HWND hwnd = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ThisModule(), this);
  handle = reinterpret_cast<WindowHandle>(hwnd);
  return hwnd != nullptr;
}

// The object leaves the window before it goes, so nothing reaches
// it afterwards; sends that were waiting for the window are answered at once.
void CMessageWindow::Destroy() {
  if (handle == 0) return;
  OnDestroy();
  HWND hwnd = reinterpret_cast<HWND>(handle);
  handle = 0;
  DWORD owner = GetWindowThreadProcessId(hwnd, nullptr);
  if (owner != GetCurrentThreadId()) return;  // its thread has ended and taken it along
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  DestroyWindow(hwnd);
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                       MessageLong lParam) {
  if (window == 0) return false;  // a null window would post to the calling thread
  return PostMessageW(reinterpret_cast<HWND>(window), message, wParam, lParam) != 0;
}

// Runs on any thread; the system keeps handling messages sent to the caller while it waits.
MessageLong SendWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                              MessageLong lParam) {
  if (window == 0) return 0;
  return SendMessageW(reinterpret_cast<HWND>(window), message, wParam, lParam);
}

// Any thread: the system queues it with the sent messages of the owning thread and returns.
bool NotifyWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                         MessageLong lParam) {
  if (window == 0) return false;
  return SendNotifyMessageW(reinterpret_cast<HWND>(window), message, wParam, lParam) != 0;
}

}  // namespace pelmora::platform
