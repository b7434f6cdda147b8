// Measures YModem throughput on the paced virtual null-modem at 115200 bit/s: our control
// sending to our control, then lrzsz's `sb -k` sending to `rb`, the same 1 MiB random file on
// the same line. Prints both rates, ours / lrzsz and ours / the line's character rate.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/null_modem.h"

namespace {

using namespace pelmora;
using Clock = std::chrono::steady_clock;

constexpr int BAUD = 115200;
constexpr std::int32_t BAUD_INDEX_115200 = 11;
constexpr std::size_t FILE_SIZE = 1 << 20;
constexpr auto LIMIT = std::chrono::seconds(600);

class COutcome : public CPelmoraEvents {
 public:
  void OnCommEvent(std::int32_t, std::int32_t) override {}
  void OnEndRecTransmission(std::int32_t) override { result = 0; }
  void OnEndSendTransmission(std::int32_t) override { result = 0; }
  void OnErrorTransmission(std::int32_t code) override { result = code; }
  int result = -1;
};

struct CEnd {
  explicit CEnd(const std::string& device) {
    control.ResetState();
    control.SetBaudRate(BAUD_INDEX_115200);
    control.SetPortDevice(1, device);
    control.SetPortNumber(1);
  }
  COutcome outcome;
  CPelmoraCtrl control{&outcome};
};

// Runs on the main thread (the host's thread of both controls).
double OursToOurs(const testing::CNullModem& modem, const std::filesystem::path& file,
                  const std::filesystem::path& into, bool& exact) {
  CEnd receiver(modem.DeviceB());
  CEnd sender(modem.DeviceA());
  const auto start = Clock::now();
  receiver.control.BeginReceiveFile(into.string(), TRANSFER_YMODEM);
  sender.control.BeginSendFile(file.string(), TRANSFER_YMODEM);
  while ((sender.outcome.result < 0 || receiver.outcome.result < 0) &&
         Clock::now() - start < LIMIT) {
    platform::PumpMessages();
    platform::Sleep(2);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  exact = sender.outcome.result == 0 && receiver.outcome.result == 0;
  if (!exact) {
    std::printf("ours: send result %d, receive result %d\n", sender.outcome.result,
                receiver.outcome.result);
    sender.control.BreakTransmission();
    receiver.control.BreakTransmission();
    for (int i = 0; i < 500; ++i) {
      platform::PumpMessages();
      platform::Sleep(2);
    }
  }
  return seconds;
}

pid_t Spawn(const std::filesystem::path& directory, const std::string& device,
            std::vector<std::string> arguments) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(directory.c_str()) != 0) ::_exit(126);
  const int line = ::open(device.c_str(), O_RDWR | O_NOCTTY);
  const int quiet = ::open("/dev/null", O_WRONLY);
  if (line < 0 || quiet < 0) ::_exit(126);
  ::dup2(line, 0);
  ::dup2(line, 1);
  ::dup2(quiet, 2);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Waits for one child (by its id) until the deadline; kills it when it has not ended.
int WaitFor(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    platform::Sleep(5);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

double LrzszToLrzsz(const testing::CNullModem& modem, const std::filesystem::path& file,
                    const std::filesystem::path& into, bool& ok) {
  const auto start = Clock::now();
  const pid_t rb = Spawn(into, modem.DeviceB(), {"rb", "-u"});
  const pid_t sb = Spawn(file.parent_path(), modem.DeviceA(), {"sb", "-k", file.filename()});
  const int sbStatus = WaitFor(sb, start + LIMIT);
  const int rbStatus = WaitFor(rb, Clock::now() + std::chrono::seconds(20));
  ok = sbStatus == 0 && rbStatus == 0;
  if (!ok) std::printf("lrzsz: sb exit %d, rb exit %d\n", sbStatus, rbStatus);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<char> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() /
                    ("ymodem-bench-" + std::to_string(std::random_device()()));
  for (const char* sub : {"out", "ours", "lrzsz"}) std::filesystem::create_directories(root / sub);
  const auto file = root / "out" / "BENCH.BIN";
  {
    std::mt19937 generator(1);
    std::vector<char> content(FILE_SIZE);
    for (char& c : content) c = static_cast<char>(generator());
    std::ofstream(file, std::ios::binary).write(content.data(), FILE_SIZE);
  }
  testing::CNullModemOptions options;
  options.baudRate = BAUD;
  testing::CNullModem modem;
  if (!modem.Start(options)) {
    std::printf("the null-modem did not start\n");
    return 1;
  }
  const double lineRate = 1.0 / testing::CNullModem::CharacterSeconds(options);

  bool oursOk = false;
  const double oursSeconds = OursToOurs(modem, file, root / "ours", oursOk);
  oursOk = oursOk && ReadAll(root / "ours" / "BENCH.BIN") == ReadAll(file);
  bool lrzszOk = false;
  const double lrzszSeconds = LrzszToLrzsz(modem, file, root / "lrzsz", lrzszOk);
  lrzszOk = lrzszOk && ReadAll(root / "lrzsz" / "BENCH.BIN") == ReadAll(file);
  modem.Stop();

  const double ours = FILE_SIZE / oursSeconds;
  const double lrzsz = FILE_SIZE / lrzszSeconds;
  std::printf("YModem, %zu bytes at %d bit/s (line rate %.0f bytes/s)\n", FILE_SIZE, BAUD,
              lineRate);
  std::printf("ours -> ours : %8.1f s  %8.0f bytes/s  %s\n", oursSeconds, ours,
              oursOk ? "exact" : "FAILED");
  std::printf("sb -k -> rb  : %8.1f s  %8.0f bytes/s  %s\n", lrzszSeconds, lrzsz,
              lrzszOk ? "exact" : "FAILED");
  std::printf("ours / lrzsz : %.3f\n", ours / lrzsz);
  std::printf("ours / line  : %.3f\n", ours / lineRate);
  std::filesystem::remove_all(root);
  return oursOk && lrzszOk ? 0 : 1;
}
