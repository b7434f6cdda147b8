/*
 * Runs a virtual null-modem cable from the command line until a stop signal comes. The words are
 * first parsed into a CCommand, and a complaint ends the command before anything is created. Then
 * the signal handlers, the line and the optional links are set up in that order, the device paths
 * are printed, and the main thread sleeps on a pipe that the handlers write to. Cleanup hangs on
 * the destructors, so an early return after a failure also undoes what was already made.
 */
#include "cli/nullmodem_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/option_scanner.h"
#include "testing/null_modem.h"

namespace pelmora {

namespace {
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr long MAX_BAUD_RATE = 4000000;

const char* const HELP_TEXT =
    "Usage: pelmora nullmodem [OPTIONS]\n"
    "\n"
    "A virtual null-modem cable: two linked pseudo-terminals, relayed at a line rate.\n"
    "Prints the two device paths, one per line, as\n"
    "  A /dev/pts/N\n"
    "  B /dev/pts/M\n"
    "then relays until SIGINT or SIGTERM and exits 0. Open A at one end and B at the other.\n"
    "Both ends start at --baud and --stop-bits; a program at an end may set another rate\n"
    "(each direction is paced at its writer's). Ends at different rates garble what\n"
    "crosses, as on a cable.\n"
    "\n"
    "Options:\n"
    "  --baud N              the ends' first line rate in bit/s, 1 ... 4000000 (default 9600)\n"
    "  --data-bits N         5 ... 8 (default 8); fewer bits drop the high bits\n"
    "  --parity P            none|odd|even|mark|space (default none)\n"
    "  --stop-bits S         1|1.5|2 (default 1)\n"
    "  --unpaced             relay as fast as possible instead of at the line rate\n"
    "  --ber P               probability that one data bit arrives flipped (0 ... 1)\n"
    "  --drop P              probability that one character is lost (0 ... 1)\n"
    "  --burst OFFSET:COUNT  replace COUNT characters from OFFSET on by noise\n"
    "  --stall OFFSET:MS     hold the line MS milliseconds before character OFFSET\n"
    "  --seed N              seed of the fault generator (default 1)\n"
    "  --trace FILE          write a timestamped hex trace of both directions\n"
    "  --link DIR            create the symbolic links DIR/a and DIR/b to the devices\n"
    "                        (removed again at exit)\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "Faults and offsets apply to each direction on its own.\n";

// What the words asked for. Help and version are only noted while parsing and acted on afterwards,
// so a bad option later on the line still ends in a usage error.
struct CCommand {
  testing::CNullModemOptions options;
  std::string linkDirectory;
  bool help = false;
  bool version = false;
};

int Usage(const std::string& message) {
  std::fprintf(stderr, "pelmora: %s\nTry 'pelmora nullmodem --help'.\n", message.c_str());
  return EXIT_USAGE;
}

// Takes a decimal number in low ... high and leaves value alone on failure. The whole text has to
// be used up: "96x" stops at the x and is refused.
bool ParseInteger(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  // strtoll tells an overflow through errno and does not clear it on success, so an old error
  // would look like one of its own.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseProbability(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The range test is written as a negation to refuse "nan", which strtod accepts: both
  // comparisons are false for it, while a plain test for < 0 or > 1 would let it through.
  if (errno != 0 || *end != '\0' || !(parsed >= 0 && parsed <= 1)) return false;
  value = parsed;
  return true;
}

// Splits at the first colon: "100:16" gives 100 and 16. The first number may go up to 2^53, the
// second up to high. When only the second is bad, first has already been written.
bool ParsePair(const std::string& text, long long& first, long long& second, long long high) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseInteger(text.substr(0, colon), 0, (1LL << 53), first) &&
         ParseInteger(text.substr(colon + 1), 0, high, second);
}

bool ParseParity(const std::string& text, char& parity) {
  static const struct {
    const char* name;
    char letter;
  } NAMES[] = {{"none", 'N'}, {"odd", 'O'}, {"even", 'E'}, {"mark", 'M'}, {"space", 'S'}};
  for (const auto& entry : NAMES) {
    if (text == entry.name) {
      parity = entry.letter;
      return true;
    }
  }
  return false;
}

// Applies one option with its value; an empty string when it is fine, else the complaint.
std::string ApplyOption(const std::string& name, const std::string& value, CCommand& command) {
  testing::CNullModemOptions& o = command.options;
  // The numbers land here before they are copied, so a refused value, even half of a pair, leaves
  // the options as they were.
  long long number = 0, second = 0;
  if (name == "--baud") {
    if (!ParseInteger(value, 1, MAX_BAUD_RATE, number)) return "invalid --baud: " + value;
    o.baudRate = static_cast<int>(number);
  } else if (name == "--data-bits") {
    if (!ParseInteger(value, 5, 8, number)) return "--data-bits must be 5 ... 8: " + value;
    o.dataBits = static_cast<int>(number);
  } else if (name == "--parity") {
    if (!ParseParity(value, o.parity)) return "--parity must be none|odd|even|mark|space";
  } else if (name == "--stop-bits") {
    if (value == "1")
      o.stopBits = 1;
    else if (value == "1.5")
      o.stopBits = 1.5;
    else if (value == "2")
      o.stopBits = 2;
    else
      return "--stop-bits must be 1, 1.5 or 2: " + value;
  } else if (name == "--ber") {
    if (!ParseProbability(value, o.bitErrorRate)) return "--ber must be 0 ... 1: " + value;
  } else if (name == "--drop") {
    if (!ParseProbability(value, o.dropRate)) return "--drop must be 0 ... 1: " + value;
  } else if (name == "--seed") {
    if (!ParseInteger(value, 0, INT64_MAX, number)) return "invalid --seed: " + value;
    o.seed = static_cast<std::uint64_t>(number);
  } else if (name == "--burst") {
    // At most 1048576 characters of noise, which fits the int below.
    if (!ParsePair(value, number, second, 1 << 20)) return "--burst wants OFFSET:COUNT";
    o.burstOffset = number;
    o.burstLength = static_cast<int>(second);
  } else if (name == "--stall") {
    // The hold is limited to 3600000 ms, one hour.
    if (!ParsePair(value, number, second, 3600 * 1000)) return "--stall wants OFFSET:MS";
    o.stallOffset = number;
    o.stallMilliseconds = static_cast<int>(second);
  } else if (name == "--trace") {
    if (value.empty()) return "--trace wants a file name";
    o.traceFile = value;
  } else if (name == "--link") {
    if (value.empty()) return "--link wants a directory";
    command.linkDirectory = value;
  } else {
    return "unknown option: " + name;
  }
  return {};
}

// Returns the first complaint, or an empty string when every word was fine. An option given twice
// keeps its last value.
std::string ParseArguments(int argc, char** argv, CCommand& command) {
  cli::COptionScanner scanner(argc, argv);
  std::string complaint;
  while (scanner.Next()) {
    const std::string name = scanner.Word();
    if (!scanner.IsOption()) return "unexpected argument: " + name;
    // The options without a value are sorted out first, because TakeValue would swallow the word
    // after them.
    if (name == "--help" || name == "-h" || name == "--version" || name == "--unpaced") {
      if (!scanner.RefuseValue(complaint)) return complaint;
      if (name == "--unpaced") {
        command.options.paced = false;
      } else if (name == "--version") {
        command.version = true;
      } else {
        command.help = true;
      }
      continue;
    }
    std::string value;
    if (!scanner.TakeValue(value, complaint)) return complaint;
    complaint = ApplyOption(name, value, command);
    if (!complaint.empty()) return complaint;
  }
  return {};
}

// The links DIR/a and DIR/b; a stale link from an earlier run is replaced, anything else
// that is in the way is left alone and refused.
//
// Threads: the main thread.
class CDeviceLinks {
 public:
  // Covers the return on a failed Create, where the first link may exist without the second. After
  // an explicit Remove the count is 0 and this does nothing.
  ~CDeviceLinks() { Remove(); }

  bool Create(const std::string& directory, const std::string& a, const std::string& b) {
    // A directory that is already there is fine. Only the last level is created, so its parent has
    // to exist; the directory itself stays after Remove.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "pelmora: cannot create %s: %s\n", directory.c_str(),
                   std::strerror(errno));
      return false;
    }
    return Link(a, directory + "/a") && Link(b, directory + "/b");
  }

  // Removes only links that still point at our devices.
  void Remove() {
    for (int i = 0; i < count; ++i) {
      char target[4096] = {};
      // readlink writes no terminating zero, so the string is built from the returned length.
      // Comparing it with the recorded target spares a link that another run has since pointed at
      // its own devices.
      const ssize_t length = ::readlink(paths[i].c_str(), target, sizeof target - 1);
      if (length > 0 && targets[i] == std::string(target, static_cast<std::size_t>(length))) {
        ::unlink(paths[i].c_str());
      }
    }
    count = 0;
  }

 private:
  bool Link(const std::string& target, const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself. A stale link to a vanished pseudo-terminal would make stat
    // fail, and symlink would then stumble over the name.
    if (::lstat(path.c_str(), &info) == 0) {
      if (!S_ISLNK(info.st_mode)) {
        std::fprintf(stderr, "pelmora: %s exists and is not a link\n", path.c_str());
        return false;
      }
      ::unlink(path.c_str());
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "pelmora: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    // Recorded only after symlink succeeded, so Remove never looks at a path that was not created
    // here.
    paths[count] = path;
    targets[count] = target;
    ++count;
    return true;
  }

  std::string paths[2];
  std::string targets[2];
  // Entries below count are live. The arrays hold two, so Create must not run again before Remove.
  int count = 0;
};

// Waits for SIGINT or SIGTERM. The handlers only write to a pipe, so the signal may reach any
// thread of the process (threads started before this command included) and the main thread
// still hears of it. A shell starts a background job with SIGINT ignored: the handlers replace
// that too. The old actions are restored at the end.
//
// Threads: made, waited on and destroyed on the main thread; the handler may run on any
// thread and makes only async-signal-safe calls.
class CStopSignals {
 public:
  CStopSignals() {
    if (::pipe2(wakeUp, O_CLOEXEC) != 0) wakeUp[0] = wakeUp[1] = -1;
    // The pipe's write end is published before the handlers go in, so the first signal already
    // finds it.
    writeEnd.store(wakeUp[1]);
    struct sigaction action {};
    action.sa_handler = &CStopSignals::OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
  }
  // The order matters: the old actions come back first, then the handler's descriptor is
  // withdrawn, then the pipe is closed. Closing earlier would let a late signal write to a number
  // that may belong to another file by then.
  ~CStopSignals() {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    writeEnd.store(-1);
    for (int fd : wakeUp) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Ok() const { return wakeUp[0] >= 0; }
  void Wait() const {
    char signalled = 0;
    // The handler's byte stays in the pipe, so a signal that came before Wait ends it at once. A
    // signal that interrupts the read gives EINTR, and the next round picks up the byte.
    while (::read(wakeUp[0], &signalled, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  static void OnSignal(int) {
    // The handler can interrupt code between a failed call and its look at errno, and write may
    // change errno; hence it is put back at the end.
    const int saved = errno;
    const int fd = writeEnd.load();
    if (fd >= 0) {
      const char one = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &one, 1);
    }
    errno = saved;
  }

  // Static because a signal handler is handed no object. All objects would share it, so only one
  // CStopSignals may exist at a time.
  static inline std::atomic<int> writeEnd{-1};
  int wakeUp[2] = {-1, -1};
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
};
}  // namespace

int RunNullModemCommand(int argc, char** argv) {
  CCommand command;
  const std::string complaint = ParseArguments(argc, argv, command);
  if (!complaint.empty()) return Usage(complaint);
  if (command.help) {
    std::fputs(HELP_TEXT, stdout);
    return 0;
  }
  if (command.version) {
    std::printf("pelmora %s\n", PELMORA_VERSION);
    return 0;
  }

  // Made before the line and the links so that a signal during their setup waits in the pipe
  // instead of killing the process with the links left behind. Being declared first, it is also
  // destroyed last.
  CStopSignals signals;
  if (!signals.Ok()) {
    std::fprintf(stderr, "pelmora: cannot wait for signals\n");
    return EXIT_FAILED;
  }
  testing::CNullModem line;
  if (!line.Start(command.options)) {
    std::fprintf(stderr, "pelmora: cannot create the pseudo-terminals%s\n",
                 command.options.traceFile.empty() ? "" : " or the trace file");
    return EXIT_FAILED;
  }
  CDeviceLinks links;
  if (!command.linkDirectory.empty() &&
      !links.Create(command.linkDirectory, line.DeviceA(), line.DeviceB())) {
    return EXIT_FAILED;
  }
  std::printf("A %s\nB %s\n", line.DeviceA().c_str(), line.DeviceB().c_str());
  // Standard output to a pipe is buffered in full, so without the flush a script would wait for
  // the paths while this command waits for a signal.
  std::fflush(stdout);

  signals.Wait();
  line.Stop();
  links.Remove();
  return 0;
}

}  // namespace pelmora
