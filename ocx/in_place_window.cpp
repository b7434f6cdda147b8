// CInPlaceWindow: the visible face of the control.
#include "ocx/in_place_window.h"

#include "ocx/module.h"
#include "platform/win32/hdc_canvas.h"

namespace pelmora::ocx {

namespace {

// Gives the control a child window to draw in and tells its owner when that window goes. Create
// hands this to CreateWindowExW, WM_NCCREATE stores it in the window's user data, and from then on
// WindowProc finds the object there and sends WM_PAINT to Paint, which draws through the control.
// Destruction from either side ends in WM_NCDESTROY, which cuts both links, so Create can make a
// new window afterwards.
constexpr wchar_t CLASS_NAME[] = L"PelmoraControlWindow";

platform::CRect ToCanvasRect(const RECT& rect) {
  return platform::CRect{rect.left, rect.top, rect.right, rect.bottom};
}

}  // namespace

CInPlaceWindow::CInPlaceWindow(CPelmoraCtrl& control, std::function<void()> onDestroyed)
    : control(control), onDestroyed(std::move(onDestroyed)) {}

CInPlaceWindow::~CInPlaceWindow() {
  // Cleared first, so the WM_DESTROY that Destroy causes cannot call back into an owner that is
  // itself being torn down.
  onDestroyed = nullptr;
  Destroy();
}

bool CInPlaceWindow::Create(HWND parent, const RECT& position) {
  // A second call keeps the existing window and ignores the new parent and position.
  if (window) return true;
  const HINSTANCE instance = CModule::Instance().Handle();
  WNDCLASSW windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.lpszClassName = CLASS_NAME;
  // Registration returns 0 when an earlier control has already registered the class. The window is
  // then created from that class, and a real failure shows as a null handle below.
  if (RegisterClassW(&windowClass)) CModule::Instance().AddWindowClass(CLASS_NAME);
  // The edges become a size: left 10 and right 210 give a width of 200.
  window = CreateWindowExW(0, CLASS_NAME, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                           position.left, position.top, position.right - position.left,
                           position.bottom - position.top, parent, nullptr, instance, this);
  return window != nullptr;
}

void CInPlaceWindow::Destroy() {
  if (window) DestroyWindow(window);  // WM_NCDESTROY clears window
}

void CInPlaceWindow::Move(const RECT& position) {
  if (!window) return;
  MoveWindow(window, position.left, position.top, position.right - position.left,
             position.bottom - position.top, TRUE);
}

void CInPlaceWindow::Show(bool visible) {
  if (window) ShowWindow(window, visible ? SW_SHOWNA : SW_HIDE);
}

void CInPlaceWindow::Invalidate() {
  if (window) InvalidateRect(window, nullptr, FALSE);
}

void CInPlaceWindow::Paint() {
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  platform::CHdcCanvas canvas(dc);
  control.OnDraw(canvas, ToCanvasRect(client));
  EndPaint(window, &paint);
}

LRESULT CALLBACK CInPlaceWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<CInPlaceWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent before WM_NCCREATE or after WM_NCDESTROY find no object.
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      self->Paint();
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the draw handler fills the whole window
    case WM_DESTROY:
      if (self->onDestroyed) self->onDestroyed();
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      self->window = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace pelmora::ocx
