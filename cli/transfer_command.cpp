#include "cli/transfer_command.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "bht/buffer_text.h"
#include "cli/cli_options.h"
#include "cli/progress_bar.h"
#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "platform/thread_timer.h"

namespace pelmora::cli {

namespace {

constexpr unsigned TICK_MS = 100;

std::atomic<bool> interruptRequested{false};

extern "C" void OnInterrupt(int) { interruptRequested = true; }

// Ends the message loop with the transfer's exit status when its one event arrives.
class CCommandEvents : public CPelmoraEvents {
 public:
  explicit CCommandEvents(bool print) : print(print) {}
  void OnCommEvent(std::int32_t evtype, std::int32_t evdata) override {
    if (print) std::printf("OnCommEvent %d %d\n", evtype, evdata);
  }
  void OnEndRecTransmission(std::int32_t nProtocol) override {
    Finish("OnEndRecTransmission", nProtocol, 0);
  }
  void OnEndSendTransmission(std::int32_t nProtocol) override {
    Finish("OnEndSendTransmission", nProtocol, 0);
  }
  void OnErrorTransmission(std::int32_t nerror) override {
    Finish("OnErrorTransmission", nerror, nerror);
  }
  int exitStatus = 0;
  bool ended = false;

 private:
  void Finish(const char* event, std::int32_t argument, int status) {
    if (print) {
      std::printf("%s %d\n", event, argument);
      std::fflush(stdout);
    }
    exitStatus = status;
    ended = true;
    platform::PostQuitMessage(status);
  }
  bool print;
};

bool ApplyLine(CPelmoraCtrl& control, const CLineOptions& line, std::string& error) {
  control.ResetState();
  bool applied = control.SetPortNumber(line.portNumber).Accepted() &&
                 control.SetBaudRate(line.baudIndex).Accepted() &&
                 control.SetParity(line.parity).Accepted() &&
                 control.SetDataBits(line.dataBits).Accepted() &&
                 control.SetStopBits(line.stopBits).Accepted();
  if (applied && !line.device.empty()) {
    applied = control.SetPortDevice(line.portNumber, line.device);
  }
  if (!applied) error = "the line settings were refused";
  return applied;
}

// Names chosen by the peer reach the terminal with their control bytes written as \xHH, so a
// name cannot steer the terminal.
std::string Printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Runs on the main thread: starts the requested transfer; returns the Begin method's result.
std::int32_t Begin(CPelmoraCtrl& control, const CTransferOptions& options, std::string& error) {
  if (options.name) control.SetTransmissionName(*options.name);
  if (options.fieldSizesGiven) {
    control.ClearBHTFieldsCounter();
    for (std::int32_t size : options.fieldSizes) control.AddBHTFieldSize(size);
  }
  if (options.send) {
    if (options.bufferFile) {
      std::string bytes;
      if (!ReadWholeFile(*options.bufferFile, bytes)) {
        error = "cannot read " + *options.bufferFile;
        return -1;
      }
      control.SetBHTBuffer(EncodeBufferText(bytes));
      return control.BeginSendBHT();
    }
    if (options.protocol == TRANSFER_YMODEM && options.paths.size() > 1) {
      control.ClearYModemFiles();
      for (const std::string& path : options.paths) {
        if (control.AddYModemFile(path) != 0) {
          error = "too many files for one batch";
          return -1;
        }
      }
      return control.BeginSendFile(std::string(), TRANSFER_YMODEM);
    }
    return control.BeginSendFile(options.paths.front(), options.protocol);
  }
  if (options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty()) {
    return control.BeginReceiveBHT();
  }
  return control.BeginReceiveFile(options.paths.front(), options.protocol);
}

// Runs on the main thread, after the event: what a receive prints.
bool ReportReceived(CPelmoraCtrl& control, const CTransferOptions& options, bool succeeded) {
  if (options.send) return true;
  if (options.protocol == TRANSFER_YMODEM) {
    const std::int32_t count = control.GetCountYModemFiles();
    for (std::int32_t index = 0; index < count; ++index) {
      std::printf("%s\n", Printable(control.GetYModemFile(index)).c_str());
    }
  } else if (options.protocol == TRANSFER_BLOCK && succeeded) {
    std::printf("%s\n", Printable(control.GetTransmissionName()).c_str());
  } else if (options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty() && succeeded) {
    const std::string records = control.GetBHTBuffer();
    if (options.output) {
      std::ofstream out(*options.output, std::ios::binary | std::ios::trunc);
      out.write(records.data(), static_cast<std::streamsize>(records.size()));
      if (!out) {
        std::fprintf(stderr, "pelmora: cannot write %s\n", options.output->c_str());
        return false;
      }
    } else {
      std::fwrite(records.data(), 1, records.size(), stdout);
    }
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int RunTransferCommand(int argc, char** argv) {
  std::string error;
  auto parsed = ParseTransferOptions(argc, argv, error);
  const bool send = std::string(argv[0]) == "send";
  if (!parsed) {
    std::fprintf(stderr, "pelmora %s: %s\nTry 'pelmora %s --help'.\n", argv[0], error.c_str(),
                 argv[0]);
    return EXIT_USAGE;
  }
  const CTransferOptions& options = *parsed;
  if (options.help) {
    std::printf("%s", TransferUsage(send).c_str());
    return 0;
  }

  CCommandEvents events(options.events);
  CPelmoraCtrl control(&events);
  if (!ApplyLine(control, options.line, error)) {
    std::fprintf(stderr, "pelmora: %s\n", error.c_str());
    return EXIT_USAGE;
  }

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  const std::int32_t begun = Begin(control, options, error);
  if (begun != RESULT_OK) {
    if (begun < 0) {
      std::fprintf(stderr, "pelmora: %s\n", error.c_str());
      return EXIT_USAGE;
    }
    std::fprintf(stderr, "pelmora: the transfer could not be started (%d)\n", begun);
    return begun;
  }

  std::unique_ptr<CProgressBar> bar;
  if (!options.quiet && isatty(STDERR_FILENO)) {
    bar = std::make_unique<CProgressBar>(control, send ? "send   " : "receive", stderr);
  }
  bool breakSent = false;
  platform::TimerId tick = platform::StartThreadTimer(TICK_MS, [&] {
    if (interruptRequested.load() && !breakSent) {
      breakSent = true;
      control.BreakTransmission();
    }
    if (bar) bar->Update();
  });
  platform::RunMessageLoop();
  platform::StopThreadTimer(tick);
  if (bar) bar->Finish();

  const bool succeeded = events.exitStatus == 0;
  if (!succeeded && !options.events) {
    std::fprintf(stderr, "pelmora: the transfer failed with result %d\n", events.exitStatus);
  }
  if (!ReportReceived(control, options, succeeded) && succeeded) return 1;
  return events.exitStatus;
}

}  // namespace pelmora::cli
