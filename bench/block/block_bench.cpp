// block_bench [--rates R,R,...] [bytes] [trace-file]: one file from our sender to our receiver
// across the paced null-modem at each rate (default 115200 bit/s), once with the turnaround pauses
// made and once without. Prints each side's time to its completion event, the throughput, and the
// ratio to the floor. The control is set to the rate itself, or to its highest (256000) where the
// null-modem paces faster than any rate the control offers (460800, 921600: what USB adapters
// reach); the pseudo-terminals ignore the setting, the pacing is the null-modem's.
//
// The floor is every pause the exchanges prescribe on the critical path plus the time the
// frames take on the wire: the receiver's first request; the sender's 10 ms before the header;
// the receiver's 100 ms before accepting it; the sender's 100 ms after the accept; per data
// frame the frame and its accept on the wire (with the turnaround pauses also the sender's 1 ms
// before each frame and the receiver's 10 ms before each accept); the end phase, where the
// sender sends its end frame once a second and looks for the accept right after each: the
// accept (100 ms after the end frame arrives) can only be seen at the second pass, so the
// sender's end costs two seconds, the receiver's one second plus its 100 ms; and the 1000 ms
// the control lets the line settle after a block transfer before the port closes and the event
// fires, on each side. Polling passes (10 ms on each side per data frame) are not counted: the
// ratio shows what they cost.
#include <unistd.h>

#include <algorithm>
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

// The events of one side, and when its transfer event came.
struct COutcome : testing::CEventRecorder {
  COutcome() {
    onEvent = [this](const std::string& line) {
      if (line.rfind("OnCommEvent", 0) == 0) return;
      at = Clock::now();
      ended = true;
      if (onEnd) onEnd();
    };
  }
  Clock::time_point at;
  bool ended = false;
  std::function<void()> onEnd;  // called after the transfer event
};

// The control's highest rate.
constexpr int CONTROL_TOP_RATE = 256000;

// The control's own rate for a line paced at `rate`.
int ControlRate(int rate) { return BaudIndexOf(rate) >= 0 ? rate : CONTROL_TOP_RATE; }

void Configure(CPelmoraCtrl& control, const std::string& device, bool turnaround, int rate) {
  control.ResetState();
  control.SetTurnaroundPauses(turnaround);
  control.SetBaudRate(BaudIndexOf(ControlRate(rate)));
  control.SetPortDevice(1, device);
  control.SetPortNumber(1);
}

// The prescribed pauses, in milliseconds, under the engine's and the control's names.
constexpr double BEFORE_HEADER_SEND = 10;
constexpr double AFTER_HEADER_ACCEPTED = 100;
constexpr double BEFORE_DATA_SEND = 1;     // turnaround pause
constexpr double BEFORE_DATA_ACCEPT = 10;  // turnaround pause
constexpr double BEFORE_ANSWER = 100;      // the header's and the end frame's accept
constexpr double END_FRAME_REPEAT = 1000;
constexpr double BLOCK_SETTLE_MS = 1000;  // the control, after either side's run
constexpr int FRAME_CHARACTERS = 142;
constexpr int CONTROL_CHARACTERS = 3;

struct CFloor {
  double sender = 0;    // to the sender's completion event, seconds
  double receiver = 0;  // to the receiver's completion event, seconds
};

// The floor of one transfer from the receiver's start, the sender already waiting.
CFloor FloorSeconds(long bytes, double characterSeconds, bool turnaround) {
  const long frames = bytes == 0 ? 1 : (bytes + 127) / 128;
  const double frame = FRAME_CHARACTERS * characterSeconds;
  const double control = CONTROL_CHARACTERS * characterSeconds;
  const double ms = 0.001;
  const double header = control + BEFORE_HEADER_SEND * ms + frame + BEFORE_ANSWER * ms + control +
                        AFTER_HEADER_ACCEPTED * ms;
  const double turn = turnaround ? (BEFORE_DATA_SEND + BEFORE_DATA_ACCEPT) * ms : 0;
  const double data = frames * (turn + frame + control);
  // The end frame, the receiver's pause and its accept on the wire, against the sender's
  // second pass.
  const double firstAnswer = END_FRAME_REPEAT * ms + control + BEFORE_ANSWER * ms + control;
  CFloor floor;
  floor.receiver =
      header + data + END_FRAME_REPEAT * ms + control + BEFORE_ANSWER * ms + BLOCK_SETTLE_MS * ms;
  floor.sender =
      header + data + std::max(2 * END_FRAME_REPEAT * ms, firstAnswer) + BLOCK_SETTLE_MS * ms;
  return floor;
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CRun {
  bool ok = false;
  double sender = 0;
  double receiver = 0;
};

// Runs on the main thread (the host's thread of both controls). One transfer on a fresh line.
CRun Measure(long bytes, bool turnaround, const std::filesystem::path& directory,
             const testing::CNullModemOptions& options) {
  CRun run;
  testing::CNullModem modem;
  const auto modemStart = Clock::now();
  if (!modem.Start(options)) {
    std::fprintf(stderr, "block_bench: the null-modem cannot start\n");
    return run;
  }
  const std::string source = (directory / "source.bin").string();
  const std::string target = (directory / "target.bin").string();
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  COutcome sent, received;
  CPelmoraCtrl sender(&sent), receiver(&received);
  Configure(sender, modem.DeviceA(), turnaround, options.baudRate);
  Configure(receiver, modem.DeviceB(), turnaround, options.baudRate);
  sender.SetTransmissionName("bench.bin");
  // The sender waits first, so that the receiver's first request starts the transfer at once.
  sender.BeginSendFile(source, TRANSFER_BLOCK);
  platform::PumpMessages();
  platform::Sleep(300);
  const auto start = Clock::now();
  receiver.BeginReceiveFile(target, TRANSFER_BLOCK);
  const bool finished =
      testing::RunUntilBothEnd(sent, received, std::chrono::seconds(30 + bytes / 1000));
  if (!finished) {
    sender.BreakTransmission();
    receiver.BreakTransmission();
    testing::RunUntilBothEnd(sent, received, std::chrono::seconds(10));
  }
  const bool exact = finished && ReadAll(target) == ReadAll(source);
  if (!finished || sent.result != 0 || received.result != 0 || !exact) {
    std::fprintf(stderr, "block_bench: transfer failed (sender %d, receiver %d, %s)\n", sent.result,
                 received.result, exact ? "file exact" : "file wrong or missing");
    return run;
  }
  run.ok = true;
  if (!options.traceFile.empty()) {
    const auto since = [&](Clock::time_point at) {
      return std::chrono::duration<double>(at - modemStart).count();
    };
    std::fprintf(stderr,
                 "trace clock: receiver start %.4f, sender event %.4f, receiver event %.4f\n",
                 since(start), since(sent.at), since(received.at));
  }
  run.sender = std::chrono::duration<double>(sent.at - start).count();
  run.receiver = std::chrono::duration<double>(received.at - start).count();
  return run;
}

// "115200,256000" -> the rates; empty on a malformed list.
std::vector<int> ParseRates(const std::string& text) {
  std::vector<int> rates;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const long rate = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || rate < 110 || rate > 4000000) return {};
    const int value = static_cast<int>(rate);
    const bool known = BaudIndexOf(value) >= 0 || value > CONTROL_TOP_RATE;
    if (!known) return {};
    rates.push_back(value);
    at = comma + 1;
  }
  return rates;
}

void Usage() {
  std::fprintf(stderr,
               "usage: block_bench [--rates R,R,...] [bytes 0..999999] [trace-file]\n"
               "  R: one of the control's rates, or a faster one for the null-modem alone\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> rates{115200};
  int next = 1;
  if (argc > 2 && std::string(argv[1]) == "--rates") {
    rates = ParseRates(argv[2]);
    next = 3;
  }
  const long bytes = argc > next ? std::atol(argv[next]) : 100000;
  if (rates.empty() || bytes < 0 || bytes > 999999 || argc > next + 2) {
    Usage();
    return 2;
  }
  const auto directory = std::filesystem::temp_directory_path() /
                         ("pelmora-block-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  {
    std::mt19937 generator(1);
    std::vector<char> content(static_cast<std::size_t>(bytes));
    for (char& c : content) c = static_cast<char>(generator());
    std::ofstream((directory / "source.bin").string(), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  bool ok = true;
  for (const int rate : rates) {
    testing::CNullModemOptions options;
    // A trace of the line (each run overwrites it) and the moments of each run on its clock.
    if (argc > next + 1) options.traceFile = argv[next + 1];
    options.baudRate = rate;
    const double character = testing::CNullModem::CharacterSeconds(options);
    std::printf(
        "block protocol, %ld bytes at %d bit/s (control set to %d), from the receiver's "
        "start\n",
        bytes, rate, ControlRate(rate));
    std::printf("  %-11s %-9s %9s %9s %11s %7s %8s\n", "turnaround", "side", "measured", "floor",
                "bytes/s", "ratio", "of line");
    for (const bool turnaround : {true, false}) {
      const CRun run = Measure(bytes, turnaround, directory, options);
      ok = ok && run.ok;
      if (!run.ok) continue;
      const CFloor floor = FloorSeconds(bytes, character, turnaround);
      const char* name = turnaround ? "pause" : "none";
      const double lineRate = 1.0 / character;  // characters a second
      std::printf("  %-11s %-9s %8.3fs %8.3fs %11.1f %7.3f %8.3f\n", name, "sender", run.sender,
                  floor.sender, bytes / run.sender, run.sender / floor.sender,
                  bytes / run.sender / lineRate);
      std::printf("  %-11s %-9s %8.3fs %8.3fs %11.1f %7.3f %8.3f\n", name, "receiver", run.receiver,
                  floor.receiver, bytes / run.receiver, run.receiver / floor.receiver,
                  bytes / run.receiver / lineRate);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return ok ? 0 : 1;
}
