// `pelmora send` and `pelmora receive`: one transfer on the control, with a real message loop
// on the calling thread.
#pragma once

namespace pelmora::cli {

// Runs on the main thread. argv[0] is "send" or "receive". Returns the exit status.
int RunTransferCommand(int argc, char** argv);

}  // namespace pelmora::cli
