/*
 * Runs a complete YModem batch transfer inside one process, with two controls joined by a virtual
 * null-modem, and checks the received files byte for byte. RunDemoCommand generates the files,
 * starts the receiver and then the sender, and hands the thread to the message loop. Both event
 * objects share one counter, and the second completion ends that loop. Meanwhile a timer redraws
 * the two progress lines and breaks off a transfer that takes too long.
 */
#include "cli/demo_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/progress_bar.h"
#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "platform/thread_timer.h"
#include "testing/null_modem.h"

namespace pelmora::cli {

namespace {

namespace fs = std::filesystem;

constexpr int DEMO_BAUD = 115200;
constexpr int RECEIVER_PORT = 1;
constexpr int SENDER_PORT = 2;
constexpr unsigned TICK_MS = 100;
// The three files total 33300 bytes, about 3 s at 115200 bit/s with ten bits a byte, so this limit
// is reached only when the transfer is stuck.
constexpr auto WATCHDOG = std::chrono::seconds(120);
constexpr std::size_t DEMO_SIDE_CELLS = 5;  // "send ", "recv "

struct CDemoFile {
  const char* name;
  std::size_t size;
};
// No size is a multiple of 128 or 1024, so each file ends inside a YModem block (24000 = 23 * 1024
// + 448) and the comparison also covers the cut at the true length.
constexpr CDemoFile DEMO_FILES[] = {
    {"GREETING.TXT", 300}, {"STOCK.DAT", 24000}, {"PRICES.BIN", 9000}};

// Counts the two completions; the loop ends when both have arrived.
class CDemoEvents : public CPelmoraEvents {
 public:
  explicit CDemoEvents(int& ended) : ended(ended) {}
  void OnCommEvent(std::int32_t, std::int32_t) override {}
  void OnEndRecTransmission(std::int32_t) override { End(0); }
  void OnEndSendTransmission(std::int32_t) override { End(0); }
  void OnErrorTransmission(std::int32_t nerror) override { End(nerror); }
  // Stays -1 until a completion arrives, so a side that never ended does not count as a success.
  int result = -1;

 private:
  // The counter is shared by both sides, so either may finish first; the test for exactly 2 posts
  // the quit message once.
  void End(int code) {
    result = code;
    if (++ended == 2) platform::PostQuitMessage(0);
  }
  int& ended;
};

// The generator is taken by reference and moves on, so each file gets different bytes. A failed
// open also gives false, because the write then leaves the stream failed.
bool WriteRandomFile(const fs::path& path, std::size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stops at the first setting that is refused. The rate is passed as an index, not in bit/s, and
// its literal has to stay equal to DEMO_BAUD, the pace of the virtual line.
bool PrepareLine(CPelmoraCtrl& control, int port, const std::string& device) {
  control.ResetState();
  return control.SetPortNumber(port).Accepted() &&
         control.SetBaudRate(BaudIndexOf(115200)).Accepted() && control.SetPortDevice(port, device);
}

}  // namespace

// The current file of one side, for its progress line; the rate is the side's bytes on the
// line over the time gone.
CProgressView DemoView(const CPelmoraCtrl& control, bool sending, double seconds) {
  CProgressView view;
  view.protocol = "ymodem";
  const double total = control.GetProgressTotal();
  // Progress is counted in units of 1024 bytes, and a total that is not positive becomes -1,
  // unknown.
  view.total = total > 0 ? static_cast<std::int64_t>(total * 1024) : -1;
  view.done = static_cast<std::int64_t>(std::max(control.GetProgressCount(), 0)) * 1024;
  // The count is in whole units and can pass the end of the file: 24 units are 24576 bytes, shown
  // as 24000 for a file of that size.
  if (view.total >= 0) view.done = std::min(view.done, view.total);
  view.elapsedSeconds = seconds;
  const auto moved = sending ? control.GetLineBytesSent() : control.GetLineBytesReceived();
  // In the first half second the divisor is too small for a steady figure, so the rate keeps its
  // default.
  if (seconds > 0.5) view.rate = static_cast<double>(moved) / seconds;
  return view;
}

int RunDemoCommand(int argc, char** argv) {
  // Every branch returns, so only the first argument is ever looked at.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: pelmora demo [--help | --version]\n\n"
          "Starts a virtual null-modem paced at 115200 bit/s, receives a YModem batch into a\n"
          "fresh temporary directory on one end, sends generated files from the other, and\n"
          "compares what arrived with what was sent.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", VersionText().c_str());
      return 0;
    }
    std::fprintf(stderr, "pelmora: unknown argument %s\nTry 'pelmora demo --help'.\n", argv[i]);
    return EXIT_USAGE;
  }

  std::error_code error;
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/pelmora-demo-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("pelmora: temporary directory");
    return 1;
  }
  const fs::path root = pattern;
  const fs::path outgoing = root / "outgoing";
  const fs::path incoming = root / "incoming";
  fs::create_directories(outgoing, error);
  fs::create_directories(incoming, error);

  // The fixed seed gives the same file contents on every run.
  std::mt19937 random(20261222);
  for (const CDemoFile& file : DEMO_FILES) {
    if (!WriteRandomFile(outgoing / file.name, file.size, random)) {
      std::fprintf(stderr, "pelmora: cannot write %s\n", (outgoing / file.name).c_str());
      return 1;
    }
  }

  testing::CNullModem line;
  testing::CNullModemOptions lineOptions;
  lineOptions.baudRate = DEMO_BAUD;
  if (!line.Start(lineOptions)) {
    std::fprintf(stderr, "pelmora: cannot create the virtual null-modem\n");
    return 1;
  }
  std::printf("Virtual null-modem at %d bit/s: %s <-> %s\n", DEMO_BAUD, line.DeviceA().c_str(),
              line.DeviceB().c_str());
  std::printf("Sending %zu files from %s to %s\n", std::size(DEMO_FILES), outgoing.c_str(),
              incoming.c_str());
  std::fflush(stdout);

  // Declared before the event objects, and those before the controls: destruction runs in reverse,
  // so the reference and the pointers handed over here stay valid as long as they are held.
  int ended = 0;
  CDemoEvents receiverEvents(ended);
  CDemoEvents senderEvents(ended);
  CPelmoraCtrl receiver(&receiverEvents);
  CPelmoraCtrl sender(&senderEvents);
  if (!PrepareLine(receiver, RECEIVER_PORT, line.DeviceB()) ||
      !PrepareLine(sender, SENDER_PORT, line.DeviceA())) {
    std::fprintf(stderr, "pelmora: the line settings were refused\n");
    return 1;
  }
  // The receiver goes first because in YModem the receiving end asks for the start. Both calls
  // return before the transfer is done; its outcome arrives through the events.
  if (receiver.BeginReceiveFile(incoming.string(), TRANSFER_YMODEM) != RESULT_OK) return 1;
  sender.ClearYModemFiles();
  for (const CDemoFile& file : DEMO_FILES) sender.AddYModemFile((outgoing / file.name).string());
  if (sender.BeginSendFile(std::string(), TRANSFER_YMODEM) != RESULT_OK) return 1;

  const bool terminal = isatty(STDOUT_FILENO);
  const auto started = std::chrono::steady_clock::now();
  bool watchdogFired = false;
  // The callback uses locals by reference, so the timer is stopped as soon as the loop ends, while
  // they still exist.
  platform::TimerId tick = platform::StartThreadTimer(TICK_MS, [&] {
    if (terminal) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Both lines fit the terminal as it is now, one cell short of its width: a line that
      // wrapped would move the cursor off the pair and scroll the screen at every redraw.
      // Each line starts with its side, which no width drops.
      const std::size_t columns = CProgressBar::TerminalColumns(STDOUT_FILENO);
      // 80 columns leave 80 - 5 - 1 = 74 cells. The test keeps the unsigned subtraction from
      // wrapping on a terminal of 6 columns or fewer, which gets 1 cell.
      const std::size_t cells = columns > DEMO_SIDE_CELLS + 1 ? columns - DEMO_SIDE_CELLS - 1 : 1;
      // Each line is cleared to its end, then the cursor goes back up to the send line, where the
      // next tick starts again.
      std::printf("\rsend %s\033[K\nrecv %s\033[K\033[1A",
                  CProgressBar::Render(DemoView(sender, true, seconds), cells).c_str(),
                  CProgressBar::Render(DemoView(receiver, false, seconds), cells).c_str());
      std::fflush(stdout);
    }
    // Checked without a terminal too. The flag limits the break to one tick, and the loop still
    // ends only through the two completions.
    if (!watchdogFired && std::chrono::steady_clock::now() - started > WATCHDOG) {
      watchdogFired = true;
      sender.BreakTransmission();
      receiver.BreakTransmission();
    }
  });
  platform::RunMessageLoop();
  platform::StopThreadTimer(tick);
  // The cursor rests on the send line: one newline reaches the recv line, the second goes below
  // it.
  if (terminal) std::printf("\n\n");

  std::printf("Sender ended with %d, receiver with %d\n", senderEvents.result,
              receiverEvents.result);
  int identical = 0;
  for (const CDemoFile& file : DEMO_FILES) {
    // The existence test is needed because ReadFile gives an empty string for a missing file.
    const bool same = fs::exists(incoming / file.name) &&
                      ReadFile(outgoing / file.name) == ReadFile(incoming / file.name);
    std::printf("  %-14s %7zu bytes  %s\n", file.name, file.size, same ? "identical" : "DIFFERENT");
    identical += same ? 1 : 0;
  }
  line.Stop();
  // Matching bytes are not enough; both sides must also have ended with 0.
  const bool allIdentical = identical == static_cast<int>(std::size(DEMO_FILES)) &&
                            senderEvents.result == 0 && receiverEvents.result == 0;
  if (allIdentical) {
    std::printf("All %d files arrived identical.\n", identical);
    // The directory is removed only after full success. With the error code overload a failed
    // removal does not throw, and the exit code stays 0.
    fs::remove_all(root, error);
    return 0;
  }
  std::printf("The files did not all arrive identical; they are kept in %s\n", root.c_str());
  return 1;
}

}  // namespace pelmora::cli
