// What a UART reads from a line another UART transmits on: the same as sent when both have the
// same rate and character, other bytes when they differ.
#include "testing/line_sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/testing/null_modem_test_support.h"

namespace pelmora::testing {
namespace {

// Transmits bytes back to back from time 0 and reads everything once the line is quiet.
std::vector<std::uint8_t> Across(const std::vector<std::uint8_t>& bytes, const CUartFraming& tx,
                                 const CUartFraming& rx) {
  CLineSampler line;
  for (std::uint8_t byte : bytes) line.Transmit(byte, tx, 0);
  std::vector<std::uint8_t> read;
  line.Read(rx, bytes.size() * tx.CharacterSeconds() + 1.0, read);
  return read;
}

CUartFraming Framing(int rate, int dataBits = 8, char parity = 'N', double stopBits = 1) {
  return CUartFraming{rate, dataBits, parity, stopBits};
}

TEST(LineSampler, AlikeEndsReadWhatWasSent) {
  const auto bytes = Pattern(2000, 5);
  for (const CUartFraming& framing :
       {Framing(9600), Framing(115200, 8, 'E'), Framing(921600, 8, 'N', 2), Framing(300, 8, 'M')}) {
    EXPECT_EQ(Across(bytes, framing, framing), bytes) << framing.baudRate;
  }
  // The stop bits are the transmitter's business: a receiver looks at the first one only.
  EXPECT_EQ(Across(bytes, Framing(19200, 8, 'N', 2), Framing(19200)), bytes);
  EXPECT_EQ(Across(bytes, Framing(19200), Framing(19200, 8, 'N', 2)), bytes);
  // A rate a little off (2 %) is within what a UART's sampling takes.
  EXPECT_EQ(Across(bytes, Framing(115200), Framing(117504)), bytes);
}

TEST(LineSampler, FewerDataBitsAtTheReceiverLoseTheHighBits) {
  const std::vector<std::uint8_t> bytes = {0x41, 0xC1, 0x7F, 0xFF};
  EXPECT_EQ(Across(bytes, Framing(9600, 7), Framing(9600, 7)),
            (std::vector<std::uint8_t>{0x41, 0x41, 0x7F, 0x7F}));
}

struct CMismatch {
  int txRate;
  int rxRate;
  int txBits;
  char txParity;
  int rxBits;
  char rxParity;
};

class LineSamplerMismatch : public ::testing::TestWithParam<CMismatch> {};

TEST_P(LineSamplerMismatch, EndsSetDifferentlyReadOtherBytes) {
  const CMismatch c = GetParam();
  const auto bytes = Pattern(500, 11);
  const auto read = Across(bytes, Framing(c.txRate, c.txBits, c.txParity),
                           Framing(c.rxRate, c.rxBits, c.rxParity));
  EXPECT_NE(read, bytes);
  if (c.rxRate > 2 * c.txRate) {
    EXPECT_GT(read.size(), bytes.size()) << "a fast receiver reads more";
  }
  if (c.txRate > 2 * c.rxRate) {
    EXPECT_LT(read.size(), bytes.size()) << "a slow one fewer";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSamplerMismatch,
                         ::testing::Values(CMismatch{9600, 57600, 8, 'N', 8, 'N'},
                                           CMismatch{57600, 9600, 8, 'N', 8, 'N'},
                                           CMismatch{115200, 100000, 8, 'N', 8, 'N'},
                                           CMismatch{9600, 9600, 7, 'E', 8, 'N'},
                                           CMismatch{9600, 9600, 8, 'N', 7, 'O'}));

// One character by hand: 0x55 at 9600 read at 19200. The receiver's cells are half as long:
// it starts on the start bit, reads the start bit's second half and the data bits' halves.
TEST(LineSampler, OneCharacterAtTwiceTheRate) {
  // Cells at 9600 (each two receiver cells): start 0, data 1 0 1 0 1 0 1 0, stop 1.
  // The receiver starts at 0: samples at 1.5, 2.5, ... 8.5 receiver cells: the levels of
  // transmitter cells 0, 1, 1, 2, 2, 3, 3, 4 -> 0 1 1 0 0 1 1 0 (LSB first) = 0x66.
  // Its stop sample (9.5 -> transmitter cell 4, low) is missing: it looks for the next start
  // bit at once, on that low cell, and so on.
  const auto read = Across({0x55}, Framing(9600), Framing(19200));
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0], 0x66);
}

}  // namespace
}  // namespace pelmora::testing
