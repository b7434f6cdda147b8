// What a transfer's result means to a person, and the exit status that carries it.
//
// Threads: pure functions, for any thread.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::cli {

// Exit statuses of the transfer commands beyond the result codes.
constexpr int EXIT_OK = 0;
constexpr int EXIT_NOTHING_RECEIVED = 3;   // a YModem receive whose batch held no file
constexpr int EXIT_TERMINAL_SILENT = 107;  // result 147, which a shell would read as a signal
constexpr int EXIT_TIMED_OUT = 124;        // --timeout ran out
constexpr int EXIT_SIGNAL_BASE = 128;      // 128 + the signal that broke the transfer off

// "the peer ended or cancelled the transfer" for 41; a number's text for a code
// without a meaning of its own.
std::string ResultMeaning(std::int32_t result);

// The exit status for a transfer's result: the result itself (41 ... 100), 107
// for 147, and never a status above 125.
int ExitStatusForResult(std::int32_t result);

}  // namespace pelmora::cli
