/*
 * Turns a transfer's result code into a phrase for a person and, separately, into a process exit
 * status; neither function keeps state or fails on an unknown code.
 */
#include "cli/result_text.h"

#include "transfer/transfer_codes.h"

namespace pelmora::cli {

namespace {
constexpr int HIGHEST_PLAIN_STATUS = 125;  // above: the shell's own statuses and signals
constexpr int EXIT_OTHER_RESULT = 1;       // a result this tool does not know
}  // namespace

std::string ResultMeaning(std::int32_t result) {
  switch (result) {
    case RESULT_OK:
      return "success";
    case RESULT_PEER_ENDED:
      return "the peer ended or cancelled the transfer";
    case RESULT_PEER_UNRESPONSIVE:
      return "the peer stopped answering; the transfer was given up after its retries";
    case RESULT_PORT_FAILED:
      return "the serial port cannot be opened with these settings";
    case RESULT_FILE_OPEN_FAILED:
      return "a file cannot be opened or created";
    case RESULT_FILE_WRITE_FAILED:
      return "a write to the destination file failed";
    case RESULT_BUSY:
      return "another transfer is running";
    case RESULT_FILE_READ_FAILED:
      return "a file cannot be read to its end";
    case RESULT_NAME_REFUSED:
      return "a name is too long or not the one expected";
    case RESULT_ABORTED:
      return "the transfer was aborted";
    case RESULT_NOT_HANDLED:
      return "the transfer code is not handled in that direction, or there is nothing to send";
    case RESULT_TERMINAL_SILENT:
      return "the BHT terminal does not cooperate";
    default:
      // An unlisted code keeps its number in the text, since the exit status may fold it into 1.
      return "unknown result " + std::to_string(result);
  }
}

int ExitStatusForResult(std::int32_t result) {
  // Tested before the range check: 147 is above 125 and would otherwise come out as 1 instead of
  // 107.
  if (result == RESULT_TERMINAL_SILENT) return EXIT_TERMINAL_SILENT;
  // A process status keeps only eight bits, so 256 passed on would read as success; it becomes 1,
  // while 125 passes unchanged.
  if (result < 0 || result > HIGHEST_PLAIN_STATUS) return EXIT_OTHER_RESULT;
  return result;
}

}  // namespace pelmora::cli
