// `pelmora nullmodem`: the virtual null-modem as a command (POSIX only).
#pragma once

namespace pelmora {

// Runs on the main thread. argv[0] is "nullmodem". Relays until SIGINT or SIGTERM and
// returns 0; 2 for a usage error, 1 when the pseudo-terminals or links cannot be made.
int RunNullModemCommand(int argc, char** argv);

}  // namespace pelmora
