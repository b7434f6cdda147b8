// block_bench [bytes]: one file from our sender to our receiver across the paced null-modem at
// 115200 bit/s. Prints the throughput and its ratio to the floor: the protocol's fixed pauses
// on the critical path plus the time the frames take on the wire. Polling passes (10 ms on
// each side) are not counted in the floor; the ratio shows what they cost.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/null_modem.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pelmora;

constexpr std::int32_t BAUD_INDEX_115200 = 11;

class COutcome : public CPelmoraEvents {
 public:
  void OnCommEvent(std::int32_t, std::int32_t) override {}
  void OnEndRecTransmission(std::int32_t) override { Set(0); }
  void OnEndSendTransmission(std::int32_t) override { Set(0); }
  void OnErrorTransmission(std::int32_t code) override { Set(code); }
  bool done = false;
  int result = -1;
  Clock::time_point at;

 private:
  void Set(int value) {
    result = value;
    done = true;
    at = Clock::now();
  }
};

void Configure(CPelmoraCtrl& control, const std::string& device) {
  control.ResetState();
  control.SetBaudRate(BAUD_INDEX_115200);
  control.SetPortDevice(1, device);
  control.SetPortNumber(1);
}

// Runs on the main thread (the host's thread of both controls).
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    platform::PumpMessages();
    platform::Sleep(1);
  }
  return true;
}

// The fixed pauses and wire time of one transfer on the critical path, in seconds.
double FloorSeconds(long bytes, double characterSeconds) {
  const long frames = bytes == 0 ? 1 : (bytes + 127) / 128;
  const double frame = 142 * characterSeconds;
  const double control = 3 * characterSeconds;
  const double header = 0.010 + frame + 0.100 + control + 0.100;   // send, answer, after accept
  const double data = frames * (0.001 + frame + 0.010 + control);  // send, accept
  const double end = 1.000 + control + 0.100 + control;            // end pause, answer
  return header + data + end;
}

}  // namespace

int main(int argc, char** argv) {
  const long bytes = argc > 1 ? std::atol(argv[1]) : 100000;
  if (bytes < 0 || bytes > 999999) {
    std::fprintf(stderr, "usage: block_bench [bytes 0..999999]\n");
    return 2;
  }
  testing::CNullModemOptions options;
  options.baudRate = 115200;
  testing::CNullModem modem;
  if (!modem.Start(options)) {
    std::fprintf(stderr, "block_bench: the null-modem cannot start\n");
    return 1;
  }
  const auto directory = std::filesystem::temp_directory_path() /
                         ("pelmora-block-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string source = (directory / "source.bin").string();
  const std::string target = (directory / "target.bin").string();
  {
    std::mt19937 generator(1);
    std::vector<char> content(static_cast<std::size_t>(bytes));
    for (char& c : content) c = static_cast<char>(generator());
    std::ofstream(source, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  COutcome sent, received;
  CPelmoraCtrl sender(&sent), receiver(&received);
  Configure(sender, modem.DeviceA());
  Configure(receiver, modem.DeviceB());
  sender.SetTransmissionName("bench.bin");
  // The sender waits first, so that the receiver's first request starts the transfer at once.
  sender.BeginSendFile(source, TRANSFER_BLOCK);
  PumpUntil([] { return false; }, std::chrono::seconds(0));
  platform::Sleep(300);
  const auto start = Clock::now();
  receiver.BeginReceiveFile(target, TRANSFER_BLOCK);
  const bool finished = PumpUntil([&] { return sent.done && received.done; },
                                  std::chrono::seconds(30 + bytes / 1000));
  if (!finished) {
    sender.BreakTransmission();
    receiver.BreakTransmission();
    PumpUntil([&] { return sent.done && received.done; }, std::chrono::seconds(10));
  }
  std::error_code ignored;
  const bool exact =
      finished && std::filesystem::file_size(target, ignored) == static_cast<std::uintmax_t>(bytes);
  std::filesystem::remove_all(directory, ignored);
  if (!finished || sent.result != 0 || received.result != 0 || !exact) {
    std::fprintf(stderr, "block_bench: transfer failed (sender %d, receiver %d)\n", sent.result,
                 received.result);
    return 1;
  }

  const double seconds = std::chrono::duration<double>(sent.at - start).count();
  const double floor = FloorSeconds(bytes, testing::CNullModem::CharacterSeconds(options));
  std::printf("block protocol, %ld bytes at 115200 bit/s\n", bytes);
  std::printf("  measured   %8.3f s  %9.1f bytes/s\n", seconds, bytes / seconds);
  std::printf("  floor      %8.3f s  %9.1f bytes/s  (fixed pauses + wire time)\n", floor,
              bytes / floor);
  std::printf("  ratio      %8.3f    measured / floor\n", seconds / floor);
  return 0;
}
