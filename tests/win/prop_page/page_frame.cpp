// CPageFrame: page site, buttons and the frame's modal loop.
#include "tests/win/prop_page/page_frame.h"

#include <string>

namespace pelmora::testing {

namespace {

// Registration and CreateWindowExW both use this name, so the two must stay the same.
constexpr wchar_t FRAME_CLASS[] = L"PelmoraTestPageFrame";
constexpr int MARGIN = 8;
constexpr int BUTTON_WIDTH = 80;
constexpr int BUTTON_HEIGHT = 24;

// Runs on each CPageFrame::Run; the class stays registered for the process, so later frames reuse
// the first registration and its window procedure.
void RegisterFrameClass(WNDPROC procedure) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // A system colour used as a class brush is passed as its index plus one, which keeps index 0
  // apart from a null brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = FRAME_CLASS;
  RegisterClassW(&windowClass);  // a second registration fails harmlessly
}

// For a child window the menu parameter carries the control ID. It comes back in the low word of
// WM_COMMAND, where WindowProc hands it to OnButton.
HWND AddButton(HWND frame, int id, const wchar_t* text, int x, int y) {
  return CreateWindowExW(0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, x,
                         y, BUTTON_WIDTH, BUTTON_HEIGHT, frame,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

HRESULT CPageFrame::Run(IUnknown* object, REFCLSID pageClass) {
  HRESULT result = CoCreateInstance(pageClass, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                    reinterpret_cast<void**>(&page));
  if (FAILED(result)) return result;
  PROPPAGEINFO info{};
  info.cb = sizeof(info);
  // The site goes in before the objects, and the page's size and title are read before the window
  // is built from them. The chain stops at the first failing call, whose code is returned.
  if (FAILED(result = page->SetPageSite(this)) || FAILED(result = page->SetObjects(1, &object)) ||
      FAILED(result = page->GetPageInfo(&info))) {
    page->Release();
    return result;
  }
  // The strings in PROPPAGEINFO belong to the caller, so the title is copied before its memory is
  // freed. A null title gives an empty caption.
  const std::wstring title = info.pszTitle ? info.pszTitle : L"";
  CoTaskMemFree(info.pszTitle);
  CoTaskMemFree(info.pszDocString);
  CoTaskMemFree(info.pszHelpFile);

  RegisterFrameClass(&CPageFrame::WindowProc);
  // Height takes three margins: above the page, between page and buttons, and below the buttons. A
  // page of 300 x 200 gives a client area of 316 x 248.
  RECT client{0, 0, info.size.cx + 2 * MARGIN, info.size.cy + 3 * MARGIN + BUTTON_HEIGHT};
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_DLGFRAME;
  AdjustWindowRect(&client, style, FALSE);
  // The this pointer travels as the creation parameter and is picked up by WindowProc at
  // WM_NCCREATE.
  frame = CreateWindowExW(WS_EX_DLGMODALFRAME, FRAME_CLASS, title.c_str(), style, 10, 10,
                          client.right - client.left, client.bottom - client.top, nullptr, nullptr,
                          GetModuleHandleW(nullptr), this);
  // The buttons are aligned to the page's right edge. For a page 300 wide, right is 308 and OK,
  // Anuluj and Zastosuj start at 52, 140 and 228.
  const int buttonsY = info.size.cy + 2 * MARGIN;
  const int right = info.size.cx + MARGIN;
  AddButton(frame, IDOK, L"OK", right - 3 * BUTTON_WIDTH - 2 * MARGIN, buttonsY);
  AddButton(frame, IDCANCEL, L"Anuluj", right - 2 * BUTTON_WIDTH - MARGIN, buttonsY);
  apply = AddButton(frame, FRAME_APPLY_ID, L"Zastosuj", right - BUTTON_WIDTH, buttonsY);
  EnableWindow(apply, FALSE);

  const RECT pageRect{MARGIN, MARGIN, MARGIN + info.size.cx, MARGIN + info.size.cy};
  result = page->Activate(frame, &pageRect, TRUE);
  if (SUCCEEDED(result)) {
    page->Show(SW_SHOW);
    ShowWindow(frame, SW_SHOW);
    MSG message;
    // WM_QUIT (0) and an error (-1) end the loop as well as done. Nothing resets done, so one
    // CPageFrame serves one Run.
    while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
      // The page sees each message first, for its own keys; S_OK means it used the message, which
      // must not be dispatched a second time.
      if (page->TranslateAccelerator(&message) == S_OK) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // The page gives up its window while the parent still exists, then its objects and its site,
    // and is released last. RunFrame checks afterwards that no reference to the site is left.
    page->Show(SW_HIDE);
    page->Deactivate();
  }
  DestroyWindow(frame);
  frame = nullptr;
  page->SetObjects(0, nullptr);
  page->SetPageSite(nullptr);
  page->Release();
  page = nullptr;
  return result;
}

LRESULT CALLBACK CPageFrame::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Null for messages that arrive before WM_NCCREATE; those go to DefWindowProcW.
  auto* self = reinterpret_cast<CPageFrame*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    self->OnButton(LOWORD(wParam));
    return 0;
  }
  // DefWindowProcW would destroy the window here while the page is still active, so only done is
  // set and Run does the teardown.
  if (self && message == WM_CLOSE) {
    self->done = true;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CPageFrame::OnButton(int id) {
  if (id == FRAME_APPLY_ID) {
    ApplyPage();
  } else if (id == IDOK) {
    if (ApplyPage()) done = true;
  } else if (id == IDCANCEL) {
    done = true;
  }
  // A WM_COMMAND sent from another thread is handled inside GetMessageW, which then goes on
  // waiting; a posted message makes it return.
  PostMessageW(frame, WM_NULL, 0, 0);  // the loop looks at done again
}

// A page that refuses its values keeps the frame open and its Apply enabled.
bool CPageFrame::ApplyPage() {
  // S_OK means dirty. An unchanged page counts as applied, so OK closes the frame without calling
  // Apply.
  if (page->IsPageDirty() != S_OK) return true;
  if (FAILED(page->Apply())) return false;
  EnableWindow(apply, FALSE);
  return true;
}

STDMETHODIMP CPageFrame::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyPageSite)) {
    AddRef();
    *out = static_cast<IPropertyPageSite*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

// The count starts at 0 and never deletes the object, so it shows just the references held by
// others.
STDMETHODIMP_(ULONG) CPageFrame::AddRef() { return ++references; }

STDMETHODIMP_(ULONG) CPageFrame::Release() { return --references; }

STDMETHODIMP CPageFrame::OnStatusChange(DWORD flags) {
  // With both flags set, Apply is enabled first, so that a successful ApplyPage can disable it
  // again.
  if (flags & PROPPAGESTATUS_DIRTY) EnableWindow(apply, TRUE);
  if (flags & PROPPAGESTATUS_VALIDATE) ApplyPage();
  return S_OK;
}

STDMETHODIMP CPageFrame::GetLocaleID(LCID* locale) {
  if (!locale) return E_POINTER;
  *locale = LOCALE_USER_DEFAULT;
  return S_OK;
}

STDMETHODIMP CPageFrame::GetPageContainer(IUnknown** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// S_FALSE tells the page that the frame has no use for the key.
STDMETHODIMP CPageFrame::TranslateAccelerator(MSG*) { return S_FALSE; }

}  // namespace pelmora::testing
