#include "testing/null_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <vector>

#include "serial/posix/line_settings.h"
#include "serial/posix/termios_line.h"
#include "testing/line_sampler.h"

namespace pelmora::testing {

namespace {
using Clock = std::chrono::steady_clock;

// A relay direction holds at most this much line time of characters read ahead of delivery,
// so that a writer feels the line's pace much as it would a UART's transmit FIFO.
constexpr double READ_AHEAD_SECONDS = 0.02;
constexpr std::size_t MIN_READ_AHEAD = 64;
constexpr std::size_t UNPACED_READ_AHEAD = 64 * 1024;
// Characters due this close to now go out together: one wake-up per batch, not per byte.
constexpr auto DELIVERY_SLACK = std::chrono::microseconds(500);
// A pseudo-terminal end that reports a hangup is looked at again after this pause.
constexpr auto HANGUP_RETRY = std::chrono::milliseconds(50);
constexpr int TRACE_BYTES_PER_LINE = 16;
// A sampler's next read beyond this is none.
constexpr double SAMPLER_HORIZON_SECONDS = 1e9;

// RAII for one file descriptor.
class CFd {
 public:
  CFd() = default;
  ~CFd() { Reset(); }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return fd; }
  void Reset(int other = -1) {
    if (fd >= 0) ::close(fd);
    fd = other;
  }

 private:
  int fd = -1;
};

// SplitMix64: small, fast and the same sequence on every platform and library.
class CRandom {
 public:
  explicit CRandom(std::uint64_t seed) : value(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (value += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t value;
};

struct CCharacter {
  std::uint8_t byte;
  Clock::time_point due;
  bool sampled;  // on its way through the direction's sampler: the far end reads it otherwise
};

int StopCode(double stopBits) { return stopBits == 1 ? 0 : (stopBits == 1.5 ? 1 : 2); }

bool ValidOptions(const CNullModemOptions& o) {
  const bool parity = std::string("NOEMS").find(o.parity) != std::string::npos;
  const bool stop = o.stopBits == 1 || o.stopBits == 1.5 || o.stopBits == 2;
  return o.baudRate > 0 && o.dataBits >= 5 && o.dataBits <= 8 && parity && stop &&
         o.bitErrorRate >= 0 && o.bitErrorRate <= 1 && o.dropRate >= 0 && o.dropRate <= 1 &&
         o.burstLength >= 0 && o.stallMilliseconds >= 0;
}

bool OpenRawPair(CFd& master, CFd& slave, std::string& path) {
  struct termios raw {};
  cfmakeraw(&raw);
  int masterFd = -1, slaveFd = -1;
  if (::openpty(&masterFd, &slaveFd, nullptr, &raw, nullptr) != 0) return false;
  master.Reset(masterFd);
  slave.Reset(slaveFd);
  char name[128] = {};
  if (::ptsname_r(masterFd, name, sizeof name) != 0) return false;
  path = name;
  const int flags = ::fcntl(masterFd, F_GETFL);
  return flags >= 0 && ::fcntl(masterFd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(masterFd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC) == 0;
}
}  // namespace

// One direction of the cable: what the source end writes reaches the destination end.
struct CDirection {
  const char* name = "";
  int source = -1;       // master of the writing end
  int destination = -1;  // master of the reading end
  int sourceEnd = -1;    // the slaves, whose settings the programs at the ends set
  int destinationEnd = -1;
  Clock::duration characterTime{};  // at the writing end's settings
  CUartFraming sending;             // the writing end's settings, as last seen
  CUartFraming receiving;           // the reading end's settings, as last seen
  CLineSampler sampler;
  std::atomic<std::uint64_t>* delivered = nullptr;
  std::atomic<std::uint64_t>* dropped = nullptr;
  CRandom random{0};
  std::int64_t position = 0;  // characters taken from the source so far, drops included
  Clock::time_point lineFreeAt{};
  std::deque<CCharacter> onLine;     // read, faults applied, not yet due
  std::vector<std::uint8_t> output;  // due, not yet taken by the destination
  std::size_t readAhead = MIN_READ_AHEAD;
  Clock::time_point sourceDownUntil{};
  Clock::time_point destinationDownUntil{};
};

struct CNullModem::CState {
  CNullModemOptions options;
  CFd masterA, slaveA, masterB, slaveB, stop;
  std::string pathA, pathB;
  std::FILE* trace = nullptr;
  Clock::time_point started;
  Clock::duration characterTime{};
  CDirection directions[2];

  ~CState() {
    if (trace) std::fclose(trace);
  }

  // Runs on the relay thread.
  void Trace(const CDirection& direction, const char* what, const std::uint8_t* bytes,
             std::size_t count) {
    if (!trace || count == 0) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (std::size_t line = 0; line < count; line += TRACE_BYTES_PER_LINE) {
      std::fprintf(trace, "%12.6f %s%s%s", seconds, direction.name, *what ? " " : "", what);
      const std::size_t end = std::min(count, line + TRACE_BYTES_PER_LINE);
      for (std::size_t i = line; i < end; ++i) std::fprintf(trace, " %02X", bytes[i]);
      std::fputc('\n', trace);
    }
  }

  // Runs on the relay thread: the settings an end's program gave its terminal. A
  // pseudo-terminal keeps the rate and the stop bits only; the character size and parity are
  // the line's. A rate of 0 (hang up) reads as the line's.
  CUartFraming EndFraming(int end) const {
    CUartFraming framing;
    framing.baudRate = options.baudRate;
    framing.dataBits = options.dataBits;
    framing.parity = options.parity;
    framing.stopBits = options.stopBits;
    CLineSettings settings;
    bool handshake = false;
    if (ReadLineSettings(end, settings, handshake) != 0) return framing;
    if (settings.baudRate > 0) framing.baudRate = settings.baudRate;
    const bool longStop = settings.stopCode != 0;
    if (longStop != (options.stopBits > 1)) {
      framing.stopBits = !longStop ? 1 : (options.dataBits == 5 ? 1.5 : 2);
    }
    return framing;
  }

  // Runs on the relay thread: takes both ends' settings as they are now (the writing end's
  // set the pace) and tells whether the reading end reads what is sent.
  bool ReadsAsSent(CDirection& direction) {
    if (!options.modelEnds) return true;  // characterTime stays the options'
    const CUartFraming sending = EndFraming(direction.sourceEnd);
    direction.receiving = EndFraming(direction.destinationEnd);
    direction.characterTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(sending.CharacterSeconds()));
    direction.sending = sending;
    return direction.receiving.ReadsAlike(sending);
  }

  // Runs on the relay thread: seconds on the line's clock.
  double Seconds(Clock::time_point at) const {
    return std::chrono::duration<double>(at - started).count();
  }

  // Runs on the relay thread: the faults of one character, decided by its position only.
  bool Corrupt(CDirection& direction, std::uint8_t& byte) {
    const std::int64_t at = direction.position++;
    const std::uint8_t dataMask = static_cast<std::uint8_t>((1u << options.dataBits) - 1);
    if (options.burstOffset >= 0 && at >= options.burstOffset &&
        at < options.burstOffset + options.burstLength) {
      byte = static_cast<std::uint8_t>(direction.random.Next());
    }
    if (options.dropRate > 0 && direction.random.Uniform() < options.dropRate) return false;
    if (options.bitErrorRate > 0) {
      for (int bit = 0; bit < options.dataBits; ++bit) {
        if (direction.random.Uniform() < options.bitErrorRate) byte ^= (1u << bit);
      }
    }
    byte &= dataMask;  // a line of fewer data bits does not carry the high bits
    return true;
  }

  // Runs on the relay thread: puts the characters just read onto the line.
  void Take(CDirection& direction, const std::uint8_t* bytes, std::size_t count,
            Clock::time_point now) {
    const bool asSent = ReadsAsSent(direction);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t byte = bytes[i];
      const std::int64_t at = direction.position;
      if (!Corrupt(direction, byte)) {
        direction.dropped->fetch_add(1);
        Trace(direction, "drop", &bytes[i], 1);
        continue;
      }
      // Characters never overtake one another: each starts when the line is free.
      Clock::time_point start = std::max(direction.lineFreeAt, now);
      if (at == options.stallOffset) {
        start += std::chrono::milliseconds(options.stallMilliseconds);
      }
      const Clock::time_point due = options.paced ? start + direction.characterTime : start;
      direction.lineFreeAt = due;
      if (!asSent) direction.sampler.Transmit(byte, direction.sending, Seconds(start));
      direction.onLine.push_back({byte, due, !asSent});
    }
  }

  // Runs on the relay thread.
  void ReadSource(CDirection& direction, Clock::time_point now) {
    if (now < direction.sourceDownUntil || direction.onLine.size() >= direction.readAhead) return;
    std::uint8_t bytes[4096];
    const std::size_t room = std::min(sizeof bytes, direction.readAhead - direction.onLine.size());
    const ssize_t got = ::read(direction.source, bytes, room);
    if (got > 0) {
      Take(direction, bytes, static_cast<std::size_t>(got), now);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      // EIO: no slave descriptor open. We hold one, but a hangup is waited out, not fatal.
      direction.sourceDownUntil = now + HANGUP_RETRY;
    }
  }

  // Runs on the relay thread: hands every due character to the destination.
  void Deliver(CDirection& direction, Clock::time_point now) {
    while (!direction.onLine.empty() && direction.onLine.front().due <= now + DELIVERY_SLACK) {
      if (!direction.onLine.front().sampled)
        direction.output.push_back(direction.onLine.front().byte);
      direction.onLine.pop_front();
    }
    direction.sampler.Read(direction.receiving, Seconds(now), direction.output);
    if (now < direction.destinationDownUntil || direction.output.empty()) return;
    const ssize_t put =
        ::write(direction.destination, direction.output.data(), direction.output.size());
    if (put > 0) {
      Trace(direction, "", direction.output.data(), static_cast<std::size_t>(put));
      direction.delivered->fetch_add(static_cast<std::uint64_t>(put));
      direction.output.erase(direction.output.begin(), direction.output.begin() + put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      direction.destinationDownUntil = now + HANGUP_RETRY;
    }
  }
};

CNullModem::CNullModem() = default;

// Runs on the owner's thread.
CNullModem::~CNullModem() { Stop(); }

// Any thread.
double CNullModem::CharacterSeconds(const CNullModemOptions& options) {
  const double bits = 1.0 + options.dataBits + (options.parity == 'N' ? 0 : 1) + options.stopBits;
  return bits / options.baudRate;
}

// Runs on the owner's thread.
bool CNullModem::Start(const CNullModemOptions& options) {
  if (relay.joinable() || !ValidOptions(options)) return false;
  auto fresh = std::make_unique<CState>();
  fresh->options = options;
  if (!OpenRawPair(fresh->masterA, fresh->slaveA, fresh->pathA) ||
      !OpenRawPair(fresh->masterB, fresh->slaveB, fresh->pathB)) {
    return false;
  }
  fresh->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fresh->stop.Get() < 0) return false;
  if (!options.traceFile.empty()) {
    fresh->trace = std::fopen(options.traceFile.c_str(), "w");
    if (!fresh->trace) return false;
  }
  // Both ends start at the line's settings; the program that opens an end may change them.
  const CLineSettings line{options.baudRate, options.parity, options.dataBits,
                           StopCode(options.stopBits)};
  if (ApplyLineSettings(fresh->slaveA.Get(), line, false) != 0 ||
      ApplyLineSettings(fresh->slaveB.Get(), line, false) != 0) {
    return false;
  }
  const double seconds = CharacterSeconds(options);
  fresh->characterTime =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const std::size_t pacedReadAhead =
      std::max(MIN_READ_AHEAD, static_cast<std::size_t>(READ_AHEAD_SECONDS / seconds));
  std::atomic<std::uint64_t>* delivered[2] = {&deliveredAtoB, &deliveredBtoA};
  std::atomic<std::uint64_t>* dropped[2] = {&droppedAtoB, &droppedBtoA};
  for (int i = 0; i < 2; ++i) {
    CDirection& direction = fresh->directions[i];
    direction.name = i == 0 ? "A>B" : "B>A";
    direction.source = i == 0 ? fresh->masterA.Get() : fresh->masterB.Get();
    direction.destination = i == 0 ? fresh->masterB.Get() : fresh->masterA.Get();
    direction.sourceEnd = i == 0 ? fresh->slaveA.Get() : fresh->slaveB.Get();
    direction.destinationEnd = i == 0 ? fresh->slaveB.Get() : fresh->slaveA.Get();
    direction.characterTime = fresh->characterTime;
    direction.sending = direction.receiving = fresh->EndFraming(direction.sourceEnd);
    direction.delivered = delivered[i];
    direction.dropped = dropped[i];
    direction.random = CRandom(options.seed * 2 + static_cast<std::uint64_t>(i));
    direction.readAhead = options.paced ? pacedReadAhead : UNPACED_READ_AHEAD;
    delivered[i]->store(0);
    dropped[i]->store(0);
  }
  fresh->started = Clock::now();
  state = std::move(fresh);
  relay = std::thread([this] { RelayLoop(); });
  return true;
}

// Any thread, once started.
std::string CNullModem::DeviceA() const { return state ? state->pathA : std::string(); }
std::string CNullModem::DeviceB() const { return state ? state->pathB : std::string(); }

// Runs on the owner's thread.
void CNullModem::Stop() {
  if (relay.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state->stop.Get(), &one, sizeof one);
    relay.join();
  }
  if (state && state->trace) std::fflush(state->trace);
  state.reset();
}

// Runs on the relay thread.
void CNullModem::RelayLoop() {
  CState& s = *state;
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (CDirection& direction : s.directions) s.Deliver(direction, now);

    struct pollfd fds[5];
    fds[0] = {s.stop.Get(), POLLIN, 0};
    Clock::time_point wake = Clock::time_point::max();
    for (int i = 0; i < 2; ++i) {
      CDirection& direction = s.directions[i];
      const bool wantRead = direction.onLine.size() < direction.readAhead;
      const bool sourceUp = now >= direction.sourceDownUntil;
      const bool destinationUp = now >= direction.destinationDownUntil;
      fds[1 + i] = {sourceUp && wantRead ? direction.source : -1, POLLIN, 0};
      fds[3 + i] = {destinationUp && !direction.output.empty() ? direction.destination : -1,
                    POLLOUT, 0};
      if (!sourceUp) wake = std::min(wake, direction.sourceDownUntil);
      if (!destinationUp && !direction.output.empty()) {
        wake = std::min(wake, direction.destinationDownUntil);
      }
      if (!direction.onLine.empty()) wake = std::min(wake, direction.onLine.front().due);
      const double read = direction.sampler.NextReadAt(direction.receiving);
      if (read < SAMPLER_HORIZON_SECONDS) {
        wake = std::min(wake, s.started + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(read)));
      }
    }
    struct timespec timeout {};
    struct timespec* limit = nullptr;
    if (wake != Clock::time_point::max()) {
      const auto wait = std::max(Clock::duration::zero(), wake - now);
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
      timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
      limit = &timeout;
    }
    if (::ppoll(fds, 5, limit, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    const Clock::time_point after = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (fds[1 + i].revents & POLLIN) {
        s.ReadSource(s.directions[i], after);
      } else if (fds[1 + i].revents & (POLLHUP | POLLERR)) {
        s.directions[i].sourceDownUntil = after + HANGUP_RETRY;
      }
    }
  }
}

}  // namespace pelmora::testing
