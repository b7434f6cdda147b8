// The far end for the Windows channel test under Wine: a virtual null-modem whose end B
// echoes every byte back. Prints "A <device>" (the end for the program under test) and echoes
// until stdin closes or SIGTERM arrives. Options: --baud N (paced at that rate; unpaced
// without it); --hang-up-on TEXT: when TEXT arrives, everything before it is echoed and the
// line is hung up (the null-modem stops, as when the cable goes); the helper then waits for the
// end as before.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/null_modem.h"
#include "tests/testing/null_modem_test_support.h"

namespace {
volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  pelmora::testing::CNullModemOptions options;
  options.paced = false;
  // The echo answers at whatever rate the program under test opens its end with.
  options.modelEnds = false;
  std::string hangUpOn;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--baud") == 0) {
      options.baudRate = std::atoi(argv[++i]);
      options.paced = true;
    } else if (std::strcmp(argv[i], "--hang-up-on") == 0) {
      hangUpOn = argv[++i];
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  pelmora::testing::CNullModem line;
  if (!line.Start(options)) {
    std::fprintf(stderr, "pty_echo: cannot create the null-modem\n");
    return 1;
  }
  pelmora::testing::CCableEnd far(line.DeviceB());
  if (!far.Ok()) return 1;
  std::printf("A %s\n", line.DeviceA().c_str());
  std::fflush(stdout);
  std::string seen;  // the last bytes, for a hang-up text split across reads
  bool hungUp = false;
  while (!stopRequested) {
    std::vector<std::uint8_t> got;
    if (hungUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      got = far.Read(4096, std::chrono::milliseconds(50), std::chrono::milliseconds(5));
    }
    if (!hangUpOn.empty() && !got.empty()) {
      const std::size_t kept = seen.size();
      seen.append(got.begin(), got.end());
      const std::size_t at = seen.find(hangUpOn);
      if (at != std::string::npos) {
        got.resize(at >= kept ? at - kept : 0);
        if (!got.empty()) far.Write(got, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the echo crosses
        line.Stop();
        hungUp = true;
        continue;
      }
      if (seen.size() > hangUpOn.size()) seen.erase(0, seen.size() - hangUpOn.size());
    }
    if (!got.empty() && !far.Write(got, std::chrono::seconds(10))) break;
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char ignored[64];
      if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) break;
    }
  }
  return 0;
}
