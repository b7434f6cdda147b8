// The paced null-modem: N characters take N x bits-per-character / rate on the line.
#include <gtest/gtest.h>

#include <thread>

#include "testing/null_modem.h"
#include "tests/testing/null_modem_test_support.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

// Times real transfers over the null-modem and checks that they last as long as the characters
// would take on a wire. Each test starts a line, opens both ends, and writes from its own thread
// while another thread reads, so that sending and receiving overlap. The clock runs from just
// before the writers start until the last byte has been read. The lower bounds catch a line that
// runs too fast, and the upper ones leave room for scheduling delays.
struct CPaceCase {
  int baud;
  int dataBits;
  char parity;
  double stopBits;
  std::size_t count;
};

class NullModemPacing : public ::testing::TestWithParam<CPaceCase> {};

TEST_P(NullModemPacing, TransferTakesItsLineTime) {
  const CPaceCase c = GetParam();
  CNullModemOptions options;
  options.baudRate = c.baud;
  options.dataBits = c.dataBits;
  options.parity = c.parity;
  options.stopBits = c.stopBits;
  CNullModem line;
  ASSERT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  // For 4800 baud, 7E2, a character is 1 start + 7 data + 1 parity + 2 stop = 11 bits, so 436
  // characters take 436 x 11 / 4800 = 0.999 s.
  const double expected = static_cast<double>(c.count) * CNullModem::CharacterSeconds(options);
  std::vector<std::uint8_t> sent = Pattern(c.count, 9);
  // The line drops bits above the data bits, so they are cleared before sending: 7 data bits give
  // the mask 0x7F. Without this the comparison with what arrives would fail.
  for (auto& byte : sent) byte &= static_cast<std::uint8_t>((1u << c.dataBits) - 1);
  const auto started = Clock::now();
  std::thread writer([&] { EXPECT_TRUE(a.Write(sent, 30s)); });
  const auto got = b.Read(c.count, 30s);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_GT(took, expected * 0.9) << "expected " << expected << " s";
  // The fixed 0.1 s matters most for short transfers: an expected 0.75 s may take from 0.675 s to
  // 1.075 s.
  EXPECT_LT(took, expected * 1.3 + 0.1) << "expected " << expected << " s";
}

INSTANTIATE_TEST_SUITE_P(Rates, NullModemPacing,
                         ::testing::Values(CPaceCase{9600, 8, 'N', 1, 960},      // 1.0 s
                                           CPaceCase{4800, 7, 'E', 2, 436},      // 1.0 s
                                           CPaceCase{115200, 8, 'N', 1, 17280},  // 1.5 s
                                           CPaceCase{2400, 5, 'N', 1.5, 240}));  // 0.75 s

// The programs at the ends set the rate: a line that starts at 9600 carries 921600 bit/s once
// both ends are set to it (1 s of characters, where 9600 would take 96 s).
TEST(NullModemPacingAtTheEnds, EachDirectionGoesAtItsWritersRate) {
  CNullModemOptions options;
  options.baudRate = 9600;
  CNullModem line;
  ASSERT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  // Both ends must change before the first byte goes, as ends at different rates garble the data.
  ASSERT_TRUE(a.SetRate(B921600) && b.SetRate(B921600));
  const auto bytes = Pattern(92160, 3);
  const auto started = Clock::now();
  std::thread writer([&] { EXPECT_TRUE(a.Write(bytes, 30s)); });
  const auto got = b.Read(bytes.size(), 30s);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  writer.join();
  EXPECT_EQ(got, bytes);
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 1.5);
}

// Each direction carries 1920 x 10 bits at 19200 bit/s. If the two shared one pace, they would
// need about 2 s together and break the 1.5 s bound.
TEST(NullModemPacingBothWays, DirectionsArePacedIndependently) {
  CNullModemOptions options;
  options.baudRate = 19200;
  CNullModem line;
  ASSERT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  const auto toB = Pattern(1920, 1);  // 1 s each way, at the same time
  const auto toA = Pattern(1920, 2);
  const auto started = Clock::now();
  std::thread writerA([&] { EXPECT_TRUE(a.Write(toB, 30s)); });
  std::thread writerB([&] { EXPECT_TRUE(b.Write(toA, 30s)); });
  std::vector<std::uint8_t> atA;
  std::thread readerA([&] { atA = a.Read(toA.size(), 30s); });
  const auto atB = b.Read(toB.size(), 30s);
  // Joined before the clock is read, so that the time covers the slower direction and atA is
  // complete when it is compared.
  readerA.join();
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  writerA.join();
  writerB.join();
  EXPECT_EQ(atB, toB);
  EXPECT_EQ(atA, toA);
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 1.5);
}

}  // namespace
}  // namespace pelmora::testing
