// The rule by which the channel's event thread gathers received bytes: after a read that
// brought bytes it leaves the port's input alone for a while, so that a stream that a driver
// hands over a few bytes at a time costs one wake (and one notice to the owner) per
// gathering rather than one per piece. A pure function: any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelmora {

// A gathering when the owner has not said what it waits for: the line time of this many
// characters, within the bounds below.
constexpr int GATHER_CHARACTERS = 64;
constexpr std::chrono::microseconds GATHER_TIME_MIN{1000};
// No gathering lasts longer: bytes that never complete what the owner waits for (a damaged
// frame) still reach it this soon.
constexpr std::chrono::microseconds GATHER_TIME_MAX{10000};

// When the owner has said what it waits for, the last this many characters of it are not
// gathered: each piece of them is read as it comes, so the piece that completes what the
// owner waits for reaches it at once, however the driver cuts the stream.
constexpr int GATHER_TAIL_CHARACTERS = 16;

// How long to gather after a read, at baudRate, when the owner's reader still waits for
// bytesAwaited bytes (BYTES_AWAITED_UNKNOWN, below 0: it has not said). Known: the line time of the
// bytes missing before the tail; none within the tail. Unknown: a few characters' time.
std::chrono::microseconds ReceiveGatherTime(int baudRate, std::int64_t bytesAwaited);

}  // namespace pelmora
