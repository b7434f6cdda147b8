#include "platform/message_loop.h"

#include <windows.h>

#include <algorithm>

namespace pelmora::platform {

namespace {

// How often a wait for a condition looks at it when nothing wakes the thread.
constexpr DWORD DONE_POLL_MS = 2;

// Makes sure it has a message queue.
void EnsureQueue() {
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

}  // namespace

bool PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
    if (message.message == WM_QUIT) return false;
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) continue;
    if (message.message == WM_QUIT) {
      // Leave the quit pending for the thread's message loop.
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

int RunMessageLoop() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    if (got < 0) return -1;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

ThreadQueueId CurrentThreadQueueId() {
  EnsureQueue();
  return GetCurrentThreadId();
}

bool PostQuitMessageTo(ThreadQueueId thread, int exitCode) {
  return PostThreadMessageW(static_cast<DWORD>(thread), WM_QUIT, static_cast<WPARAM>(exitCode),
                            0) != 0;
}

bool WaitHandlingSentMessages(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const ULONGLONG start = GetTickCount64();
  const auto limit = static_cast<ULONGLONG>(std::max<std::chrono::milliseconds::rep>(
      0, std::min<std::chrono::milliseconds::rep>(timeout.count(), 0x7FFFFFFFFFFFLL)));
  for (;;) {
    if (done()) return true;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= limit) return done();
    const DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(limit - elapsed, DONE_POLL_MS));
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_SENDMESSAGE, 0);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void Sleep(unsigned milliseconds) { ::Sleep(milliseconds); }

}  // namespace pelmora::platform
