// Everything about a transfer request that can be judged before the line is opened: the
// transfer code, the files and directories, the names the protocol must carry, the record
// layout and the device. A request that fails here is refused (status 2) with nothing opened.
//
// Threads: the main thread, before the control is made.
#pragma once

#include <string>

#include "cli/cli_options.h"

namespace pelmora::cli {

// The request without its device; false with a message naming the
// object (the file, the name, the option).
bool CheckRequest(const CTransferOptions& options, std::string& error);

// The device exists, is a terminal and is free. A path that is not a
// character device (a FIFO, a regular file, a directory) is judged from its metadata alone and
// never opened. False with "cannot open DEVICE: REASON".
bool CheckDevice(const std::string& device, std::string& error);

}  // namespace pelmora::cli
