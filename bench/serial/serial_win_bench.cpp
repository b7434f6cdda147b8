// The Win32 serial channel's event thread on COM1 while the line is idle (goal: about no CPU
// and no wake-ups), then with one byte echoed every 100 ms. run_wine_bench.sh runs it under
// Wine with COM1 on a pseudo-terminal and reads each thread's figures from Linux; on its own it
// shows the process's CPU time. Prints figures; it is not a pass/fail test.
// serial/serial_port.h first: <windows.h> defines EV_RXCHAR and EV_CTS as macros.
#include "serial/serial_port.h"
namespace {
constexpr std::uint32_t CONTROL_MASK = pelmora::EV_RXCHAR | pelmora::EV_CTS;  // as the control
}  // namespace

#include <windows.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "platform/message_loop.h"
#include "platform/message_window.h"

namespace {

constexpr DWORD IDLE_MS = 5000;

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto add = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(add(kernel) + add(user)) / 1e7;
}

// Takes the received bytes on the owning thread.
class CTakingWindow : public pelmora::platform::CMessageWindow {
 public:
  explicit CTakingWindow(pelmora::CSerialPort& port) : port(port) {}
  ~CTakingWindow() override { Destroy(); }

 protected:
  pelmora::platform::MessageLong OnMessage(std::uint32_t message, pelmora::platform::MessageParam,
                                           pelmora::platform::MessageLong) override {
    if (message == pelmora::WM_BYTES_ARRIVED) port.TakeReceived();
    return 0;
  }

 private:
  pelmora::CSerialPort& port;
};

// One measured stretch, between the markers "begin NAME" and "end NAME" on stdout, at which
// run_wine_bench.sh reads the Linux figures of this process's threads.
void Measure(const char* what, DWORD ms, const std::function<void()>& during) {
  std::printf("begin %s\n", what);
  std::fflush(stdout);
  const double processStart = ProcessCpuSeconds();
  const DWORD began = GetTickCount();
  while (GetTickCount() - began < ms) during();
  std::printf("end %s\n", what);
  std::printf("%s, %.0f s: process %.3f s CPU\n", what, ms / 1000.0,
              ProcessCpuSeconds() - processStart);
  std::fflush(stdout);
  Sleep(300);  // the measurer reads the figures
}

}  // namespace

int main() {
  pelmora::CSerialPort port;
  pelmora::platform::ThreadQueueId hostQueue = 0;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CTakingWindow* window = nullptr;
  std::thread host([&] {
    CTakingWindow own(port);
    own.Create();
    window = &own;
    hostQueue = pelmora::platform::CurrentThreadQueueId();
    SetEvent(ready);
    pelmora::platform::RunMessageLoop();
  });
  WaitForSingleObject(ready, INFINITE);
  port.SetOwnerWindow(window->Handle());
  if (!port.Open(1, 115200, 'N', 8, 0, CONTROL_MASK, 10240, 10240)) {
    std::fprintf(stderr, "cannot open COM1\n");
    pelmora::platform::PostQuitMessageTo(hostQueue, 0);
    host.join();
    return 1;
  }
  port.StartEventThread();
  Sleep(300);
  Measure("idle", IDLE_MS, [] { Sleep(50); });
  const std::uint8_t byte = 0x55;
  Measure("echo-every-100ms", IDLE_MS, [&] {
    port.QueueSend(&byte, 1);
    Sleep(100);
  });
  port.StopEventThread();
  pelmora::platform::PostQuitMessageTo(hostQueue, 0);
  host.join();
  CloseHandle(ready);
  return 0;
}
