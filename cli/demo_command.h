// `pelmora demo`: a YModem batch across a paced virtual null-modem, with both progress bars.
// Threads: runs on the main thread, the host thread of both controls.
#pragma once

namespace pelmora::cli {

// Returns the exit status: 0 when every file arrived identical.
int RunDemoCommand(int argc, char** argv);

}  // namespace pelmora::cli
