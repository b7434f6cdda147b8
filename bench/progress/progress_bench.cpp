// progress_bench [bytes]: one file (default 256 KiB) from our YModem sender to our receiver,
// two controls across the paced null-modem at 115200 bit/s, 8N1, the turnaround pauses as
// prescribed. Counts on each side the repaint requests that reach the host's thread (the
// control's OnRepaintRequested, one per repaint message handled) and prints them per MiB, with
// the blocks (progress steps) they stand for and the time the transfer took. No pass/fail
// figures: the exit status is 1 only when the transfer failed or the file arrived wrong.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/event_recorder.h"
#include "testing/null_modem.h"
#include "testing/two_controls_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pelmora;

constexpr long DEFAULT_BYTES = 256L * 1024;
constexpr int LINE_RATE = 115200;
constexpr double MIB = 1024.0 * 1024.0;
constexpr long YMODEM_BLOCK = 1024;

// The events of one side: its repaint requests, and whether its transfer event came.
struct CSide : testing::CEventRecorder {
  CSide() {
    onEvent = [this](const std::string& line) {
      if (line.rfind("OnCommEvent", 0) == 0) return;
      ended = true;
      if (onEnd) onEnd();
    };
  }
  void OnRepaintRequested() override { ++repaints; }
  long repaints = 0;
  bool ended = false;
  std::function<void()> onEnd;
};

void Configure(CPelmoraCtrl& control, const std::string& device) {
  control.ResetState();
  control.SetBaudRate(BaudIndexOf(LINE_RATE));
  control.SetPortDevice(1, device);
  control.SetPortNumber(1);
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteRandom(const std::string& path, long bytes) {
  std::mt19937 random(7);
  std::vector<char> data(static_cast<std::size_t>(bytes));
  for (char& byte : data) byte = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const long bytes = argc > 1 ? std::atol(argv[1]) : DEFAULT_BYTES;
  if (bytes <= 0) {
    std::fprintf(stderr, "usage: progress_bench [bytes]\n");
    return 2;
  }
  const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                          ("pelmora-progress-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory / "in");
  const std::string source = (directory / "BENCH.BIN").string();
  int status = 1;
  if (WriteRandom(source, bytes)) {
    testing::CNullModem modem;
    testing::CNullModemOptions options;
    options.baudRate = LINE_RATE;
    if (modem.Start(options)) {
      CSide sent, received;
      CPelmoraCtrl sender(&sent), receiver(&received);
      Configure(sender, modem.DeviceA());
      Configure(receiver, modem.DeviceB());
      const auto start = Clock::now();
      receiver.BeginReceiveFile((directory / "in").string(), TRANSFER_YMODEM);
      sender.BeginSendFile(source, TRANSFER_YMODEM);
      const bool finished =
          testing::RunUntilBothEnd(sent, received, std::chrono::seconds(30 + bytes / 2000));
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!finished) {
        sender.BreakTransmission();
        receiver.BreakTransmission();
        testing::RunUntilBothEnd(sent, received, std::chrono::seconds(10));
      }
      const bool exact = finished && sent.result == 0 && received.result == 0 &&
                         ReadAll((directory / "in" / "BENCH.BIN").string()) == ReadAll(source);
      const double mib = static_cast<double>(bytes) / MIB;
      const long blocks = (bytes + YMODEM_BLOCK - 1) / YMODEM_BLOCK;
      std::printf("%ld bytes (%ld blocks) at %d bit/s in %.1f s: %s\n", bytes, blocks, LINE_RATE,
                  seconds, exact ? "file exact" : "FAILED");
      std::printf("sender:   %ld repaints, %.0f per MiB (%.0f blocks per MiB)\n", sent.repaints,
                  sent.repaints / mib, blocks / mib);
      std::printf("receiver: %ld repaints, %.0f per MiB (%.0f blocks per MiB)\n", received.repaints,
                  received.repaints / mib, blocks / mib);
      status = exact ? 0 : 1;
    } else {
      std::fprintf(stderr, "progress_bench: the null-modem cannot start\n");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return status;
}
