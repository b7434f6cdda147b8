// `pelmora demo`: a YModem batch across a paced virtual null-modem, with both progress bars.
#pragma once

namespace pelmora::cli {

// Runs on the main thread. Returns the exit status: 0 when every file arrived identical.
int RunDemoCommand(int argc, char** argv);

}  // namespace pelmora::cli
