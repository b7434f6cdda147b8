// The event thread's gathering rule: how long it leaves the port alone after a read.
#include "serial/receive_gather.h"

#include <gtest/gtest.h>

#include "serial/serial_device.h"

namespace pelmora {
namespace {

using std::chrono::microseconds;

struct CGatherCase {
  const char* what;
  int baudRate;
  std::int64_t bytesAwaited;
  microseconds expected;
};

class ReceiveGatherTest : public ::testing::TestWithParam<CGatherCase> {};

TEST_P(ReceiveGatherTest, GathersForWhatIsStillMissing) {
  EXPECT_EQ(ReceiveGatherTime(GetParam().baudRate, GetParam().bytesAwaited), GetParam().expected)
      << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, ReceiveGatherTest,
    ::testing::Values(
        // Not said: 64 characters' time, within 1 .. 10 ms.
        CGatherCase{"unknown, 115200", 115200, BYTES_AWAITED_UNKNOWN, microseconds(5556)},
        CGatherCase{"unknown, 9600: at most 10 ms", 9600, BYTES_AWAITED_UNKNOWN,
                    microseconds(10000)},
        CGatherCase{"unknown, 256000: at least 1 ms", 256000, BYTES_AWAITED_UNKNOWN,
                    microseconds(2500)},
        CGatherCase{"unknown, no rate", 0, BYTES_AWAITED_UNKNOWN, microseconds(1000)},
        // Said: nothing or only the tail missing: every piece is read as it comes.
        CGatherCase{"nothing missing", 115200, 0, microseconds(0)},
        CGatherCase{"one byte missing", 115200, 1, microseconds(0)},
        CGatherCase{"the tail missing", 115200, GATHER_TAIL_CHARACTERS, microseconds(0)},
        // More: the line time of what comes before the tail, at most 10 ms.
        CGatherCase{"one beyond the tail", 115200, GATHER_TAIL_CHARACTERS + 1, microseconds(87)},
        CGatherCase{"a frame's rest at 115200", 115200, 142 - 6, microseconds(10000)},
        CGatherCase{"a short rest at 115200", 115200, 66, microseconds(4341)},
        CGatherCase{"a block's rest at 9600", 9600, 1029, microseconds(10000)},
        CGatherCase{"a huge count", 110, std::int64_t{1} << 40, microseconds(10000)},
        CGatherCase{"said, no rate", 0, 500, microseconds(0)}));

}  // namespace
}  // namespace pelmora
