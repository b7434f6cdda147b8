// The POSIX serial backend: a terminal device opened non-blocking and exclusively, configured
// through termios2, and an event thread that sleeps in poll() on the port, a shutdown eventfd
// and a write eventfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "serial/posix/line_settings.h"
#include "serial/posix/termios_line.h"
#include "serial/serial_device.h"
#include "serial/serial_port.h"

namespace pelmora {

namespace {
// Unix98 pseudo-terminal slaves.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
// While the line is hung up, poll() reports it at once on every call; the port is then left
// out of the wait and looked at again after this pause.
constexpr int HANGUP_RETRY_MS = 100;
// A driver may round an odd rate to the nearest divisor it has.
constexpr int RATE_TOLERANCE_PERCENT = 3;

// RAII for one file descriptor.
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : fd(fd) {}
  ~CFd() { Reset(); }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return fd; }
  int Release() {
    const int owned = fd;
    fd = -1;
    return owned;
  }
  void Reset(int other = -1) {
    if (fd >= 0) ::close(fd);
    fd = other;
  }

 private:
  int fd = -1;
};

bool IsPseudoTerminal(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  const unsigned deviceMajor = major(info.st_rdev);
  return deviceMajor >= PTY_SLAVE_MAJOR_FIRST && deviceMajor <= PTY_SLAVE_MAJOR_LAST;
}

bool SameLine(const CLineSettings& wanted, const CLineSettings& actual, bool pseudoTerminal) {
  const long difference = std::labs(static_cast<long>(wanted.baudRate) - actual.baudRate);
  const bool framing =
      pseudoTerminal || (wanted.parity == actual.parity && wanted.dataBits == actual.dataBits);
  return framing && (wanted.stopCode == 0) == (actual.stopCode == 0) &&
         difference * 100 <= static_cast<long>(wanted.baudRate) * RATE_TOLERANCE_PERCENT;
}

void SignalEvent(int fd) {
  const std::uint64_t one = 1;
  // A full counter is still readable: nothing is lost when the write is refused.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void ConsumeEvent(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

class CPosixSerialDevice final : public CSerialDevice {
 public:
  // Runs on the opening thread.
  bool Open(const std::string& path) override {
    CFd opened(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (opened.Get() < 0 || !::isatty(opened.Get())) return false;
    // No sharing: a lock that every user of this channel honours (root included), then the
    // terminal's own exclusive mode, which refuses further opens by other programs.
    if (::flock(opened.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (::ioctl(opened.Get(), TIOCEXCL) != 0) return false;
    CFd shutdown(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CFd write(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (shutdown.Get() < 0 || write.Get() < 0) {
      ::ioctl(opened.Get(), TIOCNXCL);
      return false;
    }
    pseudoTerminal = IsPseudoTerminal(opened.Get());
    port.Reset(opened.Release());
    shutdownEvent.Reset(shutdown.Release());
    writeEvent.Reset(write.Release());
    return true;
  }

  // Runs on the opening thread.
  bool Configure(const std::string& mode, std::uint32_t eventMask) override {
    CLineSettings wanted;
    if (port.Get() < 0 || !ParseModeString(mode, wanted)) return false;
    int refused = ApplyLineSettings(port.Get(), wanted, hardwareFlow);
    // A pseudo-terminal has no RTS and CTS lines; should one refuse the handshake flag, the
    // line works the same without it. A real port that refuses it fails the open.
    if (refused != 0 && pseudoTerminal && hardwareFlow)
      refused = ApplyLineSettings(port.Get(), wanted, false);
    if (refused != 0) return false;
    CLineSettings actual;
    bool handshake = false;
    if (ReadLineSettings(port.Get(), actual, handshake) != 0) return false;
    // The driver keeps silent about what it could not do; see that it did it. A
    // pseudo-terminal has no character framing: it always carries eight bits without parity
    // and says so, whatever was asked; only its rate and stop bits are kept.
    if (!SameLine(wanted, actual, pseudoTerminal)) return false;
    if (handshake != hardwareFlow && !pseudoTerminal) return false;
    // Modem-line changes (EV_CTS) have no poll() event; a CTS change brings no byte, so the
    // data path loses nothing by not hearing of it.
    watchInput = (eventMask & EV_RXCHAR) != 0;
    return true;
  }

  // Runs on the opening thread or the event thread.
  bool Purge() override { return port.Get() >= 0 && FlushLine(port.Get()) == 0; }

  // Runs on the event thread.
  CDeviceWait Wait(bool wantWritable) override {
    CDeviceWait woke;
    short events = 0;
    if (watchInput) events |= POLLIN;
    if (wantWritable) events |= POLLOUT;
    struct pollfd fds[3] = {{shutdownEvent.Get(), POLLIN, 0},
                            {lineDown ? -1 : port.Get(), events, 0},
                            {writeEvent.Get(), POLLIN, 0}};
    const int timeout = lineDown ? HANGUP_RETRY_MS : -1;
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) return woke;  // EINTR: the caller waits again
    if (ready == 0) {            // a hung-up line is given another look
      lineDown = false;
      woke.input = watchInput;
      woke.writable = wantWritable;
      return woke;
    }
    woke.shutdown = (fds[0].revents & POLLIN) != 0;
    const short portEvents = fds[1].revents;
    hungUp = (portEvents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    woke.input = (portEvents & POLLIN) != 0 || (hungUp && watchInput);
    woke.writable = (portEvents & POLLOUT) != 0;
    if (hungUp && !watchInput) lineDown = true;
    if (fds[2].revents & POLLIN) {
      ConsumeEvent(writeEvent.Get());
      woke.writeRequest = true;
    }
    return woke;
  }

  // Runs on the event thread.
  int Read(std::uint8_t* buffer, int size) override {
    for (;;) {
      const ssize_t got = ::read(port.Get(), buffer, static_cast<std::size_t>(size));
      if (got > 0) return static_cast<int>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      // End of file or EIO: the line is hung up (a pseudo-terminal without its master).
      if (got == 0 && !hungUp) return 0;
      lineDown = true;
      return got == 0 ? 0 : -1;
    }
  }

  // Runs on the event thread.
  int Write(const std::uint8_t* data, int count) override {
    for (;;) {
      const ssize_t put = ::write(port.Get(), data, static_cast<std::size_t>(count));
      if (put >= 0) return static_cast<int>(put);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  // Runs on the event thread, or on the owner once no thread runs.
  void Close() override {
    if (port.Get() < 0) return;
    // The exclusive mode outlives this descriptor while another one (a null-modem's) keeps
    // the terminal open; clear it so that the next user can open the port.
    ::ioctl(port.Get(), TIOCNXCL);
    port.Reset();
  }

  bool IsOpen() const override { return port.Get() >= 0; }

  // Any thread.
  void SignalShutdown() override { SignalEvent(shutdownEvent.Get()); }
  void SignalWrite() override { SignalEvent(writeEvent.Get()); }

  ~CPosixSerialDevice() override { Close(); }

 private:
  CFd port;
  CFd shutdownEvent;
  CFd writeEvent;
  bool pseudoTerminal = false;
  bool watchInput = true;
  bool hungUp = false;    // event thread: the last wait saw a hangup or error
  bool lineDown = false;  // event thread: leave the port out of the next wait
};
}  // namespace

std::unique_ptr<CSerialDevice> CreateSerialDevice() {
  return std::make_unique<CPosixSerialDevice>();
}

}  // namespace pelmora
