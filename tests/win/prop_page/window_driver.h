// Driving the host's dialogs from a second thread, as a user would: find a window of the
// host's thread, find its controls by ID, pick combo items, type into edit boxes, press
// buttons, read and close message boxes. Every wait is bounded.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pelmora::testing {

// Runs on any thread.
std::wstring WindowClass(HWND window);
std::wstring WindowText(HWND window);
std::vector<HWND> Descendants(HWND window);
// Every descendant as "class id 'text'", one a line: for failure messages.
std::string DescribeWindow(HWND window);
// A button among the descendants whose text, without '&', is one of texts.
HWND FindButton(HWND window, const std::vector<std::wstring>& texts);

class CWindowDriver {
 public:
  // hostThread is the thread that owns the dialogs (the one blocked in the modal call).
  explicit CWindowDriver(DWORD hostThread) : hostThread(hostThread) {}

  // Waits for a visible top-level window of the host's thread for which accept is true.
  HWND WaitForWindow(const std::function<bool(HWND)>& accept,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits for a message box (a dialog other than except) and returns it, or null.
  HWND WaitForMessageBox(HWND except,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The message box's text (its static texts, joined by line feeds).
  static std::wstring MessageBoxText(HWND box);
  static void CloseMessageBox(HWND box);

  // Selects a combo item and tells the dialog, as a user's choice does.
  static void SelectComboItem(HWND dialog, int controlId, int index);
  static int ComboSelection(HWND dialog, int controlId);
  static std::wstring ComboText(HWND dialog, int controlId);
  // Replaces the text of an edit box (the box tells its dialog).
  static void SetEditText(HWND dialog, int controlId, const std::wstring& text);
  static std::wstring EditText(HWND dialog, int controlId);
  // Presses a button. True when its dialog handled the press within the time; false while a
  // modal window that the press opened still runs.
  static bool PressButton(HWND button,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
  // Presses a button without waiting: for a press that opens a modal window.
  static void PostPress(HWND button);
  // Lets the host's thread handle what is queued before now.
  static void Settle(HWND window);

  bool IsHostWindow(HWND window) const;
  // The window that has the keyboard focus on the host's thread.
  HWND FocusWindow() const;

 private:
  std::vector<HWND> HostWindows() const;
  DWORD hostThread;
};

}  // namespace pelmora::testing
