#include "serial/posix/termios_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace pelmora {

namespace {
tcflag_t SizeFlag(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

int DataBitsOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

tcflag_t ParityFlags(char parity) {
  switch (parity) {
    case 'O':
      return PARENB | PARODD;
    case 'E':
      return PARENB;
    case 'M':
      return PARENB | CMSPAR | PARODD;  // the parity bit is always 1
    case 'S':
      return PARENB | CMSPAR;  // the parity bit is always 0
    default:
      return 0;
  }
}

char ParityOf(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) return 'N';
  const bool odd = (cflag & PARODD) != 0;
  if (cflag & CMSPAR) return odd ? 'M' : 'S';
  return odd ? 'O' : 'E';
}

// The rates that have a constant of their own. Any other rate goes through BOTHER; a standard
// one keeps its constant, so that programs reading the line through the C library's termios
// (stty, the rate a peer reports) see the real rate.
struct CStandardRate {
  int bitsPerSecond;
  tcflag_t constant;
};
constexpr CStandardRate STANDARD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000}};

// Termios knows one or two stop bits. A UART sends one and a half where two are asked for
// with five data bits, so 1.5 becomes CSTOPB: exactly 1.5 with five data bits, two otherwise.
// Two rather than one is the nearer choice for a peer that waits for 1.5: a longer stop is
// idle line to its receiver, a shorter one a framing error.
tcflag_t StopFlags(int stopCode) { return stopCode == 0 ? 0 : CSTOPB; }
}  // namespace

// Any thread.
tcflag_t RateFlag(int bitsPerSecond) {
  for (const CStandardRate& rate : STANDARD_RATES) {
    if (rate.bitsPerSecond == bitsPerSecond) return rate.constant;
  }
  return BOTHER;
}

// Any thread.
void ComposeLine(const CLineSettings& settings, bool hardwareFlow, struct termios2& line) {
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB |
                                         PARODD | CMSPAR | CRTSCTS);
  line.c_cflag |= RateFlag(settings.baudRate) | CREAD | CLOCAL | SizeFlag(settings.dataBits) |
                  ParityFlags(settings.parity) | StopFlags(settings.stopCode);
  if (hardwareFlow) line.c_cflag |= CRTSCTS;
  line.c_ispeed = static_cast<speed_t>(settings.baudRate);
  line.c_ospeed = static_cast<speed_t>(settings.baudRate);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
}

// Any thread.
void DecodeLine(const struct termios2& line, CLineSettings& settings, bool& hardwareFlow) {
  settings.baudRate = static_cast<int>(line.c_ospeed);
  settings.parity = ParityOf(line.c_cflag);
  settings.dataBits = DataBitsOf(line.c_cflag);
  settings.stopCode = (line.c_cflag & CSTOPB) ? 2 : 0;
  hardwareFlow = (line.c_cflag & CRTSCTS) != 0;
}

// Runs on the opening thread.
int ApplyLineSettings(int fd, const CLineSettings& settings, bool hardwareFlow) {
  struct termios2 line {};
  if (ioctl(fd, TCGETS2, &line) != 0) return errno;
  ComposeLine(settings, hardwareFlow, line);
  if (ioctl(fd, TCSETS2, &line) != 0) return errno;
  return 0;
}

// Runs on any thread.
int ReadLineSettings(int fd, CLineSettings& settings, bool& hardwareFlow) {
  struct termios2 line {};
  if (ioctl(fd, TCGETS2, &line) != 0) return errno;
  DecodeLine(line, settings, hardwareFlow);
  return 0;
}

// Runs on the opening thread or the event thread.
int FlushLine(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH) == 0 ? 0 : errno; }

// Runs on the opening thread.
int FlushOutput(int fd) { return ioctl(fd, TCFLSH, TCOFLUSH) == 0 ? 0 : errno; }

static_assert(sizeof(struct termios2) <= 64, "CSavedLine holds a termios2");

// Runs on the opening thread.
int CSavedLine::Save(int fd) {
  struct termios2 line {};
  if (ioctl(fd, TCGETS2, &line) != 0) return errno;
  std::memcpy(bytes, &line, sizeof line);
  saved = true;
  return 0;
}

// Runs on the closing thread.
int CSavedLine::Restore(int fd) const {
  if (!saved) return 0;
  struct termios2 line {};
  std::memcpy(&line, bytes, sizeof line);
  return ioctl(fd, TCSETS2, &line) == 0 ? 0 : errno;
}

}  // namespace pelmora
