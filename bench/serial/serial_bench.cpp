// Serial channel benchmark: bytes through CSerialPort over an unpaced virtual null-modem, the
// event thread's CPU time per megabyte, and its wake-ups while the line is idle (goal: none).
// Prints figures; it is not a pass/fail test.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "platform/message_window.h"
#include "serial/serial_port.h"
#include "testing/null_modem.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelmora::CSerialPort;

constexpr std::size_t TRANSFER_BYTES = 32u << 20;
constexpr int FRAME = 1029;
constexpr auto IDLE_TIME = std::chrono::seconds(3);

// Takes every received byte on the owning thread and counts it.
class CCountingWindow : public pelmora::platform::CMessageWindow {
 public:
  explicit CCountingWindow(CSerialPort& port) : port(port) {}
  ~CCountingWindow() override { Destroy(); }
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> notifications{0};

 protected:
  pelmora::platform::MessageLong OnMessage(std::uint32_t message, pelmora::platform::MessageParam,
                                           pelmora::platform::MessageLong) override {
    if (message == pelmora::WM_BYTES_ARRIVED) {
      received += port.TakeReceived().size();
      ++notifications;
    }
    return 0;
  }

 private:
  CSerialPort& port;
};

std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tasks.insert(entry->d_name);
    }
    closedir(dir);
  }
  return tasks;
}

struct CThreadFigures {
  double cpuSeconds = 0;
  long switches = 0;  // voluntary + involuntary: every time the thread stopped running
};

CThreadFigures ReadThread(const std::string& tid) {
  CThreadFigures figures;
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) {
        stime = std::atol(field.c_str());
        break;
      }
    }
    figures.cpuSeconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      figures.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  return figures;
}

int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios raw {};
  ::tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  return fd;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  pelmora::testing::CNullModemOptions options;
  options.paced = false;
  pelmora::testing::CNullModem line;
  if (!line.Start(options)) {
    std::fprintf(stderr, "cannot start the null-modem\n");
    return 1;
  }
  const int far = OpenRaw(line.DeviceB());
  if (far < 0) return 1;

  CSerialPort port;
  port.PortMap().SetDevice(1, line.DeviceA());
  CCountingWindow* window = nullptr;
  pelmora::platform::ThreadQueueId hostQueue = 0;
  std::promise<void> ready;
  std::thread host([&] {
    CCountingWindow own(port);
    own.Create();
    window = &own;
    hostQueue = pelmora::platform::CurrentThreadQueueId();
    ready.set_value();
    pelmora::platform::RunMessageLoop();
  });
  ready.get_future().wait();
  port.SetOwnerWindow(window->Handle());
  // A receive store above one drain's worth: an unpaced line outruns the 10240 bytes the
  // control uses (a full store drops what does not fit), a real line never does.
  if (!port.Open(1, 115200, 'N', 8, 0, pelmora::EV_RXCHAR | pelmora::EV_CTS, 10240, 1 << 20)) {
    std::fprintf(stderr, "cannot open %s\n", line.DeviceA().c_str());
    return 1;
  }
  const std::set<std::string> before = Tasks();
  port.StartEventThread();
  std::string eventThread;
  for (const std::string& tid : Tasks()) {
    if (!before.count(tid)) eventThread = tid;
  }

  // Send: frames queued as an engine does, drained by the far end.
  const std::vector<std::uint8_t> frame(FRAME, 0x5A);
  CThreadFigures start = ReadThread(eventThread);
  auto began = Clock::now();
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(65536);
    std::size_t got = 0;
    while (got < TRANSFER_BYTES) {
      const ssize_t n = ::read(far, buffer.data(), buffer.size());
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else {
        struct pollfd p = {far, POLLIN, 0};
        ::poll(&p, 1, 100);
      }
    }
  });
  for (std::size_t sent = 0; sent < TRANSFER_BYTES; sent += FRAME) {
    const int count = static_cast<int>(std::min<std::size_t>(FRAME, TRANSFER_BYTES - sent));
    port.QueueSend(frame.data(), count);
    // Keep a few frames ahead of the line, as the engines do, instead of growing the store.
    while (line.BytesAtoB() + 8 * FRAME < sent) std::this_thread::yield();
  }
  drain.join();
  double took = Seconds(Clock::now() - began);
  CThreadFigures end = ReadThread(eventThread);
  const double mib = static_cast<double>(TRANSFER_BYTES) / (1 << 20);
  std::printf("send:    %.1f MiB in %.2f s = %.1f MiB/s; event thread %.3f s CPU (%.1f ms/MiB)\n",
              mib, took, mib / took, end.cpuSeconds - start.cpuSeconds,
              1000 * (end.cpuSeconds - start.cpuSeconds) / mib);

  // Receive: the far end writes as fast as it can; the host thread takes every notification.
  start = end;
  began = Clock::now();
  const std::size_t notificationsBefore = window->notifications.load();
  std::thread feed([&] {
    std::vector<std::uint8_t> block(65536, 0xA5);
    std::size_t put = 0;
    while (put < TRANSFER_BYTES) {
      const ssize_t n = ::write(far, block.data(), std::min(block.size(), TRANSFER_BYTES - put));
      if (n > 0) {
        put += static_cast<std::size_t>(n);
      } else {
        struct pollfd p = {far, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  });
  while (window->received.load() < TRANSFER_BYTES &&
         Clock::now() - began < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  feed.join();
  took = Seconds(Clock::now() - began);
  end = ReadThread(eventThread);
  std::printf(
      "receive: %.1f MiB in %.2f s = %.1f MiB/s; event thread %.3f s CPU (%.1f ms/MiB); "
      "%zu notifications (%.0f bytes each)\n",
      static_cast<double>(window->received.load()) / (1 << 20), took,
      static_cast<double>(window->received.load()) / (1 << 20) / took,
      end.cpuSeconds - start.cpuSeconds, 1000 * (end.cpuSeconds - start.cpuSeconds) / mib,
      window->notifications.load() - notificationsBefore,
      static_cast<double>(TRANSFER_BYTES) /
          static_cast<double>(window->notifications.load() - notificationsBefore));

  // Idle: nothing on the line; every context switch of the event thread is a wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = ReadThread(eventThread);
  std::this_thread::sleep_for(IDLE_TIME);
  end = ReadThread(eventThread);
  std::printf("idle:    %ld event-thread wake-ups in %.0f s (goal 0), %.3f s CPU\n",
              end.switches - start.switches, Seconds(IDLE_TIME), end.cpuSeconds - start.cpuSeconds);

  port.StopEventThread();
  pelmora::platform::PostQuitMessageTo(hostQueue, 0);
  host.join();
  ::close(far);
  return 0;
}
