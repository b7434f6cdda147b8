// `pelmora send` and `pelmora receive`: one transfer on the control, with a real message loop
// on the calling thread.
//
// Threads: runs on the main thread, the control's host thread; the control adds its worker
// and channel threads, CStopSignals its signal thread.
#pragma once

namespace pelmora::cli {

// argv[0] is "send" or "receive". Returns the exit status.
int RunTransferCommand(int argc, char** argv);

}  // namespace pelmora::cli
