// pelmora: the command-line face of the control.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli_options.h"
#include "cli/demo_command.h"
#include "cli/nullmodem_command.h"
#include "cli/transfer_command.h"

namespace {

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: pelmora COMMAND [OPTIONS]\n"
               "       pelmora --version | --help\n\n"
               "Moves files over a serial line with the BHT terminal protocol, the block\n"
               "protocol or YModem batch.\n\n"
               "commands:\n"
               "  send       send files           (pelmora send --help)\n"
               "  receive    receive files        (pelmora receive --help)\n"
               "  nullmodem  a virtual null-modem cable between two pseudo-terminals\n"
               "  demo       a YModem batch across a virtual null-modem\n\n"
               "The exit statuses of send and receive are listed by 'pelmora send --help'.\n");
}

}  // namespace

// Threads: everything pelmora does on its own runs on the main thread, which is the
// control's host thread; the control, the channel and the stop signals add their own.
int main(int argc, char** argv) {
  // A missing command is a usage error, so the text goes to stderr with a failing status; when it
  // is asked for, it goes to stdout with 0.
  if (argc < 2) {
    PrintUsage(stderr);
    return pelmora::cli::EXIT_USAGE;
  }
  // argc is at least 2 here, so argv[1] exists. The comparisons below are exact: "Send" ends at
  // the unknown-command message.
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (command == "--version" || command == "-V") {
    std::printf("%s\n", pelmora::cli::VersionText().c_str());
    return 0;
  }
  // Both directions share one handler. Dropping the program's name makes the command's own word
  // argv[0], so the handler can still tell send from receive: `pelmora send x.bin` arrives as
  // {"send", "x.bin"}.
  if (command == "send" || command == "receive") {
    return pelmora::cli::RunTransferCommand(argc - 1, argv + 1);
  }
  if (command == "nullmodem") return pelmora::RunNullModemCommand(argc - 1, argv + 1);
  if (command == "demo") return pelmora::cli::RunDemoCommand(argc - 1, argv + 1);
  std::fprintf(stderr, "pelmora: unknown command '%s'\nTry 'pelmora --help'.\n", command.c_str());
  return pelmora::cli::EXIT_USAGE;
}
