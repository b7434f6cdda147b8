// Why a transfer failed, in the operating system's own words: the object (the port, the file)
// and the system's reason, for the results that a refusal of the system explains.
//
// Threads: pure functions, for any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "serial/serial_port.h"

namespace pelmora::cli {

// "cannot open /dev/ttyUSB0: Permission denied", "the line on /dev/ttyUSB0 went
// away: Input/output error"; "" when the failure carries no reason of the system (the caller
// then says what the result means). line describes the settings ("9600 8N1, rts/cts").
std::string PortFailureText(const CPortFailure& failure, const std::string& device,
                            const std::string& line);

// "cannot create ./x.bin: No space left on device": the file failure behind
// result 44 (an open, create or rename), 45 (a write, flush or close) or 47 (a read); "" when
// failure is of another kind than result or carries no reason.
std::string FileFailureText(std::int32_t result, const platform::CFileFailure& failure);

}  // namespace pelmora::cli
