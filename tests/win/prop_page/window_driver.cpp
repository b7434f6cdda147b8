// CWindowDriver: window messages sent from the driving thread to the host's dialogs.
#include "tests/win/prop_page/window_driver.h"

#include <gtest/gtest.h>

#include <thread>

namespace pelmora::testing {

namespace {

// Lets a test thread find, read and operate windows that belong to another thread, by enumeration
// and window messages alone. A wait polls the visible top-level windows of hostThread until one is
// accepted, and that handle then goes to the functions that search its descendants or address its
// controls by ID. Messages that need an answer are sent with a time limit; a press or close that
// may not wait is posted. No window list is cached, because dialogs come and go on the other
// thread.
constexpr auto POLL = std::chrono::milliseconds(50);
constexpr wchar_t DIALOG_CLASS[] = L"#32770";

// The length -1 makes the measured size include the terminator, which the last resize drops: "ab"
// measures 3 and ends as 2 characters. A failed measurement gives 0, so one byte is allocated and
// the result is empty.
std::string Narrow(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
  result.resize(result.size() - 1);
  return result;
}

// A doubled "&&" vanishes as well, so a wanted text that contains '&' cannot match in FindButton.
std::wstring WithoutMnemonic(std::wstring text) {
  std::wstring result;
  for (wchar_t c : text) {
    if (c != L'&') result.push_back(c);
  }
  return result;
}

constexpr UINT SEND_TIMEOUT_MS = 3000;

// A message to a host's window that cannot hang the driver: a handler that opens a modal
// window (or never returns) is reported as a failure instead.
LRESULT SendBounded(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // ADD_FAILURE does not stop the test, so a timeout still returns to the caller, with this
  // initial 0.
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, SEND_TIMEOUT_MS,
                           &answer)) {
    ADD_FAILURE() << "the host's thread did not answer message 0x" << std::hex << message;
  }
  return static_cast<LRESULT>(answer);
}

// Enumeration callbacks (stdcall, which lambdas are not on x86).
BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  // The list parameter carries the caller's vector, which outlives the enumeration because that
  // call is synchronous. Returning FALSE would end it early.
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

BOOL CALLBACK CollectVisibleWindow(HWND window, LPARAM list) {
  if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

}  // namespace

std::wstring WindowClass(HWND window) {
  wchar_t name[128] = {};
  GetClassNameW(window, name, 128);
  return name;
}

std::wstring WindowText(HWND window) {
  // WM_GETTEXT works across threads; the host's thread answers it while it pumps.
  wchar_t text[1024] = {};
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 2000,
                      nullptr);
  return text;
}

// Includes grandchildren, so controls on a page nested in a dialog are found too. Pass a real
// window: for null, EnumChildWindows lists top-level windows instead.
std::vector<HWND> Descendants(HWND window) {
  std::vector<HWND> found;
  EnumChildWindows(window, &CollectWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

std::string DescribeWindow(HWND window) {
  std::string text = Narrow(WindowClass(window)) + " '" + Narrow(WindowText(window)) + "'\n";
  for (HWND child : Descendants(window)) {
    text += "  " + Narrow(WindowClass(child)) + " id " + std::to_string(GetDlgCtrlID(child)) +
            " '" + Narrow(WindowText(child)) + "'" + (IsWindowEnabled(child) ? "" : " disabled") +
            "\n";
  }
  return text;
}

// Check boxes, radio buttons and group boxes share the class "Button" and can match as well. The
// first match in window order wins, whatever the order of texts; the comparison is case-sensitive.
HWND FindButton(HWND window, const std::vector<std::wstring>& texts) {
  for (HWND child : Descendants(window)) {
    if (_wcsicmp(WindowClass(child).c_str(), L"Button") != 0) continue;
    const std::wstring text = WithoutMnemonic(WindowText(child));
    for (const std::wstring& wanted : texts) {
      if (text == wanted) return child;
    }
  }
  return nullptr;
}

std::vector<HWND> CWindowDriver::HostWindows() const {
  std::vector<HWND> found;
  EnumThreadWindows(hostThread, &CollectVisibleWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

bool CWindowDriver::IsHostWindow(HWND window) const {
  return IsWindow(window) && GetWindowThreadProcessId(window, nullptr) == hostThread;
}

HWND CWindowDriver::FocusWindow() const {
  GUITHREADINFO info{};
  // GetGUIThreadInfo fails unless cbSize is set first. GetFocus would not do here, as it sees only
  // the calling thread's queue.
  info.cbSize = sizeof(info);
  return GetGUIThreadInfo(hostThread, &info) ? info.hwndFocus : nullptr;
}

HWND CWindowDriver::WaitForWindow(const std::function<bool(HWND)>& accept,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The windows are checked at least once, even with a zero timeout. With 120 ms the checks fall
  // at about 0, 50 and 100 ms, and null is returned at about 150.
  do {
    for (HWND window : HostWindows()) {
      if (accept(window)) return window;
    }
    std::this_thread::sleep_for(POLL);
  } while (std::chrono::steady_clock::now() < deadline);
  return nullptr;
}

// Message boxes and ordinary dialogs share one window class, so the dialog already open must be
// passed as except or it would be returned at once.
HWND CWindowDriver::WaitForMessageBox(HWND except, std::chrono::milliseconds timeout) const {
  return WaitForWindow(
      [except](HWND window) { return window != except && WindowClass(window) == DIALOG_CLASS; },
      timeout);
}

std::wstring CWindowDriver::MessageBoxText(HWND box) {
  std::wstring text;
  for (HWND child : Descendants(box)) {
    if (_wcsicmp(WindowClass(child).c_str(), L"Static") != 0) continue;
    const std::wstring part = WindowText(child);
    // Statics without text, such as an icon, would otherwise add blank lines.
    if (part.empty()) continue;
    if (!text.empty()) text += L"\n";
    text += part;
  }
  return text;
}

void CWindowDriver::CloseMessageBox(HWND box) {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

void CWindowDriver::SelectComboItem(HWND dialog, int controlId, int index) {
  HWND combo = GetDlgItem(dialog, controlId);
  SendBounded(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  // CB_SETCURSEL sends no CBN_SELCHANGE by itself. The notice comes second so that the dialog's
  // handler already reads the new selection.
  SendBounded(dialog, WM_COMMAND, MAKEWPARAM(controlId, CBN_SELCHANGE),
              reinterpret_cast<LPARAM>(combo));
}

int CWindowDriver::ComboSelection(HWND dialog, int controlId) {
  return static_cast<int>(SendBounded(GetDlgItem(dialog, controlId), CB_GETCURSEL, 0, 0));
}

std::wstring CWindowDriver::ComboText(HWND dialog, int controlId) {
  const int index = ComboSelection(dialog, controlId);
  if (index < 0) return std::wstring();
  wchar_t text[256] = {};
  SendBounded(GetDlgItem(dialog, controlId), CB_GETLBTEXT, static_cast<WPARAM>(index),
              reinterpret_cast<LPARAM>(text));
  return text;
}

void CWindowDriver::SetEditText(HWND dialog, int controlId, const std::wstring& text) {
  SendBounded(GetDlgItem(dialog, controlId), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

std::wstring CWindowDriver::EditText(HWND dialog, int controlId) {
  return WindowText(GetDlgItem(dialog, controlId));
}

// The command goes straight to the parent, so even a disabled button counts as pressed. A timeout
// records no test failure, since false is an expected answer here.
bool CWindowDriver::PressButton(HWND button, std::chrono::milliseconds timeout) {
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(GetParent(button), WM_COMMAND,
                             MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                             reinterpret_cast<LPARAM>(button), SMTO_NORMAL,
                             static_cast<UINT>(timeout.count()), &answer) != 0;
}

void CWindowDriver::PostPress(HWND button) {
  PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
               reinterpret_cast<LPARAM>(button));
}

void CWindowDriver::Settle(HWND window) {
  // Sent messages overtake posted ones, so an answered WM_NULL alone would not show that the queue
  // was handled; the pause gives posted messages their time first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &answer);
}

}  // namespace pelmora::testing
