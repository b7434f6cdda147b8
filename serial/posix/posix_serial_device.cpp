// The POSIX serial backend: a terminal device opened non-blocking and exclusively, configured
// through termios2, and an event thread that sleeps in poll() on the port, a shutdown eventfd
// and a write eventfd. Its functions run on the threads CSerialDevice names; the event thread's
// members (lost, gathering, ...) are touched by that thread only, which the waits and reads assert.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/message_loop.h"
#include "platform/thread_checker.h"
#include "serial/posix/line_settings.h"
#include "serial/posix/termios_line.h"
#include "serial/receive_gather.h"
#include "serial/serial_device.h"
#include "serial/serial_port.h"

namespace pelmora {

namespace {
// Unix98 pseudo-terminal slaves.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
// A driver may round an odd rate to the nearest divisor it has.
constexpr int RATE_TOLERANCE_PERCENT = 3;
// PurgeTakingInput reads the pending input in pieces of this size and keeps the last of them;
// after this many pieces (a line that does not stop) it drops the rest unseen.
constexpr std::size_t PENDING_PIECE = 4096;
constexpr int PENDING_PIECES_AT_MOST = 64;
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

// How often a wait looks for the shutdown once poll() itself has failed.
constexpr unsigned BROKEN_POLL_SLICE_MS = 50;

// Errors by which a terminal says it is no longer there.
bool IsLineGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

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
  //
  // No sharing: a lock that every user of this channel honours (root included), which the
  // system drops whatever ends the process. A real port is also put in the terminal's own
  // exclusive mode, which refuses further opens by other programs; its last close (a killed
  // process's included) ends that mode. A pseudo-terminal is not: its far end keeps the
  // terminal alive, so an exclusive mode left behind by a process that died without closing
  // would lock every later user out. The flock alone guards it.
  bool Open(const std::string& path) override {
    lastOsError = 0;
    CFd opened(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (opened.Get() < 0 || !::isatty(opened.Get())) return Refused(errno);
    if (::flock(opened.Get(), LOCK_EX | LOCK_NB) != 0) return Refused(errno);
    const bool pseudo = IsPseudoTerminal(opened.Get());
    if (!pseudo && ::ioctl(opened.Get(), TIOCEXCL) != 0) return Refused(errno);
    CFd shutdown(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CFd write(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (shutdown.Get() < 0 || write.Get() < 0 || found.Save(opened.Get()) != 0) {
      const int error = errno;
      if (!pseudo) ::ioctl(opened.Get(), TIOCNXCL);
      return Refused(error);
    }
    pseudoTerminal = pseudo;
    exclusive = !pseudo;
    lost = lostReported = false;
    port.Reset(opened.Release());
    shutdownEvent.Reset(shutdown.Release());
    writeEvent.Reset(write.Release());
    return true;
  }

  bool Configure(const std::string& mode, std::uint32_t eventMask) override {
    lastOsError = 0;
    CLineSettings wanted;
    if (port.Get() < 0 || !ParseModeString(mode, wanted)) return false;
    int refused = ApplyLineSettings(port.Get(), wanted, hardwareFlow);
    // A pseudo-terminal has no RTS and CTS lines; should one refuse the handshake flag, the
    // line works the same without it. A real port that refuses it fails the open.
    if (refused != 0 && pseudoTerminal && hardwareFlow)
      refused = ApplyLineSettings(port.Get(), wanted, false);
    if (refused != 0) return Refused(refused);
    CLineSettings actual;
    bool handshake = false;
    refused = ReadLineSettings(port.Get(), actual, handshake);
    if (refused != 0) return Refused(refused);
    // The driver keeps silent about what it could not do; see that it did it. A
    // pseudo-terminal has no character framing: it always carries eight bits without parity
    // and says so, whatever was asked; only its rate and stop bits are kept.
    if (!SameLine(wanted, actual, pseudoTerminal)) return false;
    if (handshake != hardwareFlow && !pseudoTerminal) return false;
    // Modem-line changes (EV_CTS) have no poll() event; a CTS change brings no byte, so the
    // data path loses nothing by not hearing of it.
    watchInput = (eventMask & EV_RXCHAR) != 0;
    baudRate = wanted.baudRate;
    return true;
  }

  bool Purge() override {
    if (port.Get() < 0) return false;
    const int refused = FlushLine(port.Get());
    return refused == 0 || Refused(refused);
  }

  // On the opening thread: the input is read until the driver holds no more (what comes
  // later is left for the event thread), the output is discarded. Input that keeps coming for
  // longer than a few pieces is all dropped, as by Purge, and nothing is handed back.
  bool PurgeTakingInput(std::vector<std::uint8_t>& pending) override {
    pending.clear();
    if (port.Get() < 0) return false;
    std::uint8_t piece[PENDING_PIECE];
    for (int pieces = 0;;) {
      if (pieces == PENDING_PIECES_AT_MOST) {
        pending.clear();
        return Purge();
      }
      const ssize_t got = ::read(port.Get(), piece, sizeof piece);
      if (got > 0) {
        ++pieces;
        if (pending.size() >= PENDING_PIECE) pending.clear();  // only the end can hold a poll
        pending.insert(pending.end(), piece, piece + got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EAGAIN: all read; a failure is the event thread's to find
    }
    const int refused = FlushOutput(port.Get());
    return refused == 0 || Refused(refused);
  }

  // A hangup or error on the port is reported once as a lost line, with input so that the bytes the
  // driver still holds are drained first; the port is then left out of every later wait, which
  // sleeps until a shutdown or write request. After a read that brought bytes the wait may gather
  // (ReceiveGatherTime): until the gathering's end it wakes for a shutdown, a write request,
  // writability or a lost line only, and then reports input. A quiet line has no timeout: the
  // thread sleeps until something happens. A failure of poll() itself (other than an interruption)
  // is the line lost too; from then on the wait no longer polls (see WaitWithoutPoll).
  CDeviceWait Wait(bool wantWritable, std::int64_t bytesAwaited) override {
    PELMORA_ASSERT_ON_THREAD(eventThread);
    if (pollBroken) return WaitWithoutPoll();
    CDeviceWait woke;
    if (lost && !lostReported) {  // a read or write found the line gone
      lostReported = true;
      woke.lineLost = true;
      return woke;
    }
    const bool gather = Gathering(bytesAwaited);
    short events = 0;
    if (watchInput && !gather) events |= POLLIN;
    if (wantWritable) events |= POLLOUT;
    struct pollfd fds[3] = {{shutdownEvent.Get(), POLLIN, 0},
                            {lost ? -1 : port.Get(), events, 0},
                            {writeEvent.Get(), POLLIN, 0}};
    timespec left{};
    if (gather) left = TimeLeft();
    const int ready = ::ppoll(fds, 3, gather ? &left : nullptr, nullptr);
    if (ready == 0 && gather) {  // the gathering is over: drain what came meanwhile
      gathering = false;
      woke.input = watchInput;
      return woke;
    }
    if (ready < 0) return PollFailed(errno);
    woke.shutdown = (fds[0].revents & POLLIN) != 0;
    const short portEvents = fds[1].revents;
    if ((portEvents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      lost = lostReported = true;
      woke.lineLost = true;
      woke.input = watchInput;
    } else {
      woke.input = (portEvents & POLLIN) != 0;
      woke.writable = (portEvents & POLLOUT) != 0;
    }
    if (fds[2].revents & POLLIN) {
      ConsumeEvent(writeEvent.Get());
      woke.writeRequest = true;
    }
    return woke;
  }

  // End of file or EIO/ENXIO: the line is gone (a pseudo-terminal without its far end, a removed
  // adapter); the next wait reports it.
  int Read(std::uint8_t* buffer, int size) override {
    PELMORA_ASSERT_ON_THREAD(eventThread);
    if (lost && !lostReported) return -1;
    for (;;) {
      const ssize_t got = ::read(port.Get(), buffer, static_cast<std::size_t>(size));
      if (got > 0) {
        readSinceWait = true;
        return static_cast<int>(got);
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      if (got < 0) lastOsError = errno;
      if (got == 0 || IsLineGone(errno)) lost = true;
      return got == 0 ? 0 : -1;
    }
  }

  // The write itself is WriteFromAnyThread's; a failure is kept here, and a line that is gone is
  // reported by the next wait.
  int Write(const std::uint8_t* data, int count) override {
    PELMORA_ASSERT_ON_THREAD(eventThread);
    const int taken = WriteFromAnyThread(data, count);
    if (taken < 0) {
      const int error = errno;  // WriteFromAnyThread's write left it
      lastOsError = error;
      if (IsLineGone(error)) lost = true;
    }
    return taken;
  }

  // While the port is open: a write that leaves the line's state to the event thread's own writes
  // (a failure there finds the same error again). On -1 errno holds the failure.
  int WriteFromAnyThread(const std::uint8_t* data, int count) override {
    for (;;) {
      const ssize_t put = ::write(port.Get(), data, static_cast<std::size_t>(count));
      if (put >= 0) return static_cast<int>(put);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  // The terminal gets back the settings it had before the open, and a real port leaves its
  // exclusive mode (which would outlive this descriptor while another one keeps the terminal open).
  void Close() override {
    if (port.Get() < 0) return;
    found.Restore(port.Get());
    if (exclusive) ::ioctl(port.Get(), TIOCNXCL);
    exclusive = false;
    port.Reset();
  }

  bool IsOpen() const override { return port.Get() >= 0; }

  void SignalShutdown() override {
    shutdownRequested = true;  // seen by a wait that can no longer poll
    SignalEvent(shutdownEvent.Get());
  }
  void SignalWrite() override { SignalEvent(writeEvent.Get()); }

  ~CPosixSerialDevice() override { Close(); }

 private:
  // Whether this wait gathers. A gathering starts with the first wait after a read that brought
  // bytes, for the time the rule gives, and lasts across the waits that a write or a writable port
  // end early; a later word from the owner that it needs less shortens it.
  bool Gathering(std::int64_t bytesAwaited) {
    const auto now = std::chrono::steady_clock::now();
    const auto time = ReceiveGatherTime(baudRate, bytesAwaited);
    if (readSinceWait && !gathering) {
      gathering = time.count() > 0;
      gatherEnd = now + time;
    } else if (gathering) {
      gatherEnd = std::min(gatherEnd, now + time);
    }
    readSinceWait = false;
    return gathering;
  }

  // Poll() failed with error. An interruption is waited again. Anything else is reported once as
  // the line lost, with input so that what the driver holds is drained; a poll that fails once may
  // fail on every call, so no wait polls again.
  CDeviceWait PollFailed(int error) {
    CDeviceWait woke;
    if (error == EINTR) return woke;
    lastOsError = error;
    pollBroken = true;
    if (!lostReported) {
      lost = lostReported = true;
      woke.lineLost = true;
      woke.input = watchInput;
    }
    return woke;
  }

  // Once poll() has failed: the line is gone and queued bytes are dropped, so only the shutdown is
  // left to wait for, in slices.
  CDeviceWait WaitWithoutPoll() {
    CDeviceWait woke;
    while (!shutdownRequested.load()) platform::Sleep(BROKEN_POLL_SLICE_MS);
    woke.shutdown = true;
    return woke;
  }

  // While gathering: the time to its end, never negative.
  timespec TimeLeft() const {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   gatherEnd - std::chrono::steady_clock::now()),
                               std::chrono::nanoseconds(0));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeLeft{};
    timeLeft.tv_sec = static_cast<time_t>(seconds.count());
    timeLeft.tv_nsec = static_cast<long>((left - seconds).count());
    return timeLeft;
  }

  // False, with the system's number for the failure kept.
  bool Refused(int error) {
    lastOsError = error;
    return false;
  }

  CFd port;
  CFd shutdownEvent;
  CFd writeEvent;
  CSavedLine found;  // the terminal's settings before the open
  bool pseudoTerminal = false;
  bool exclusive = false;  // TIOCEXCL is set and must be cleared at the close
  bool watchInput = true;
  bool lost = false;           // event thread: the line is gone; the port is out of the waits
  bool lostReported = false;   // event thread: a wait has said so
  int baudRate = 0;            // set by Configure
  bool readSinceWait = false;  // event thread: a read brought bytes since the last wait
  bool gathering = false;      // event thread: the port's input is left alone until gatherEnd
  bool pollBroken = false;     // event thread: poll() failed other than by an interruption
  std::atomic<bool> shutdownRequested{false};
  std::chrono::steady_clock::time_point gatherEnd;
  platform::CThreadChecker eventThread;  // bound by the first wait
};
}  // namespace

std::unique_ptr<CSerialDevice> CreateSerialDevice() {
  return std::make_unique<CPosixSerialDevice>();
}

}  // namespace pelmora
