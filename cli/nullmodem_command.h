// `pelmora nullmodem`: the virtual null-modem as a command (POSIX only).
// Threads: runs on the main thread; the null-modem relays on threads of its own.
#pragma once

namespace pelmora {

// argv[0] is "nullmodem". Relays until SIGINT or SIGTERM and
// returns 0; 2 for a usage error, 1 when the pseudo-terminals or links cannot be made.
int RunNullModemCommand(int argc, char** argv);

}  // namespace pelmora
