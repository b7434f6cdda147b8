#include "serial/receive_gather.h"

#include <algorithm>

namespace pelmora {

namespace {
// Start, eight data bits and stop: the shortest character. Gathering for a shorter
// character's time only means one more look at the port.
constexpr std::int64_t BITS_PER_CHARACTER = 10;
constexpr std::int64_t MICROSECONDS_PER_SECOND = 1000000;
// More characters than GATHER_TIME_MAX holds at any rate; keeps the arithmetic small.
constexpr std::int64_t BEYOND_ANY_GATHERING = 1 << 20;

std::chrono::microseconds LineTime(int baudRate, std::int64_t characters) {
  const std::int64_t bits = characters * BITS_PER_CHARACTER * MICROSECONDS_PER_SECOND;
  return std::chrono::microseconds((bits + baudRate - 1) / baudRate);
}
}  // namespace

std::chrono::microseconds ReceiveGatherTime(int baudRate, std::int64_t bytesAwaited) {
  if (bytesAwaited < 0) {
    if (baudRate <= 0) return GATHER_TIME_MIN;
    return std::clamp(LineTime(baudRate, GATHER_CHARACTERS), GATHER_TIME_MIN, GATHER_TIME_MAX);
  }
  if (bytesAwaited <= GATHER_TAIL_CHARACTERS || baudRate <= 0) return std::chrono::microseconds(0);
  const std::int64_t characters =
      std::min<std::int64_t>(bytesAwaited - GATHER_TAIL_CHARACTERS, BEYOND_ANY_GATHERING);
  return std::min(LineTime(baudRate, characters), GATHER_TIME_MAX);
}

}  // namespace pelmora
