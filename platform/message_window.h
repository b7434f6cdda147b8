// Thread-bound message windows: the Win32 window-message model on every platform.
//
// A CMessageWindow belongs to the thread that called Create(); its OnMessage() runs only on
// that thread. Other threads reach it through its WindowHandle:
//   - PostWindowMessage queues the message and returns at once;
//   - SendWindowMessage runs the handler on the owning thread and waits for its result. While
//     it waits, the sending thread still handles messages sent to *it*, so two threads that
//     send to each other cannot deadlock. From the owning thread itself it calls the handler
//     directly.
//   - NotifyWindowMessage queues the message as a *sent* one (it is handled wherever sent
//     messages are, the waits included) but returns at once; from the owning thread it calls
//     the handler directly. The sender never waits, so it can never deadlock.
// Posting or sending to a handle whose window has been destroyed does nothing and returns
// false / 0; so does a post to a thread whose queue already holds its quota of posted
// messages (10 000, as on Windows). Handles are never reused within a process.
//
// Message numbers for windows of this kind start at FIRST_USER_MESSAGE (WM_USER): on Windows the
// ones below it are the system's own and go to the system's default handling.
#pragma once

#include <cstdint>

namespace pelmora::platform {

using WindowHandle = std::uintptr_t;  // 0: no window
using MessageParam = std::uintptr_t;  // wParam
using MessageLong = std::intptr_t;    // lParam and results

constexpr std::uint32_t FIRST_USER_MESSAGE =
    0x0400;  // WM_USER (not named so: <windows.h> defines it as a macro)

// Thread rules: Create runs on the thread that is to own the window; Destroy, OnMessage and
// OnDestroy on the owning thread; Handle and the free functions below on any thread.
class CMessageWindow {
 public:
  CMessageWindow();
  virtual ~CMessageWindow();  // destroys the window when still alive
  CMessageWindow(const CMessageWindow&) = delete;
  CMessageWindow& operator=(const CMessageWindow&) = delete;

  // False when the system refuses a window.
  bool Create();
  // Calls OnDestroy(), then forgets the handle; messages still
  // queued for the window are dropped. Harmless when there is no window.
  void Destroy();

  WindowHandle Handle() const { return handle; }

 protected:
  // Inside the owning thread's message dispatch.
  virtual MessageLong OnMessage(std::uint32_t message, MessageParam wParam, MessageLong lParam) = 0;
  // While the window can still receive sent messages.
  virtual void OnDestroy() {}

 private:
  friend class CWindowDispatch;
  WindowHandle handle = 0;
};

bool PostWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                       MessageLong lParam);
// See the header comment for the waiting rules.
MessageLong SendWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                              MessageLong lParam);
// False when the window is gone.
bool NotifyWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                         MessageLong lParam);

}  // namespace pelmora::platform
