// The virtual null-modem, unpaced: transparency, faults, trace, hangups.
#include "testing/null_modem.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/scratch_dir.h"
#include "tests/testing/null_modem_test_support.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

// Runs bytes through a null-modem without pacing and compares what arrives with what was sent,
// once for each kind of fault or setting. Most fault tests go through Through, which starts the
// line, opens both ends, writes from a thread and reads until the bytes are in or the line goes
// quiet. Tests that need both directions, timing or reopening drive the ends themselves. Random
// faults use fixed seeds, so their outcomes can be repeated, and their counts are checked against
// wide bands.
CNullModemOptions Unpaced() {
  CNullModemOptions options;
  options.paced = false;
  return options;
}

// Sends bytes from A to B through a null-modem with the given options; what B received.
std::vector<std::uint8_t> Through(const CNullModemOptions& options,
                                  const std::vector<std::uint8_t>& bytes,
                                  CNullModem* keep = nullptr) {
  CNullModem local;
  // A caller that wants the counters afterwards passes its own line, which must not be running yet
  // because it is started here. Otherwise the line ends with this call.
  CNullModem& line = keep ? *keep : local;
  EXPECT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  EXPECT_TRUE(a.Ok() && b.Ok());
  std::thread writer([&] { EXPECT_TRUE(a.Write(bytes, 20s)); });
  // The 500 ms of quiet ends the read when bytes were dropped and the full count can never come;
  // otherwise such a test would wait out the 20 s.
  std::vector<std::uint8_t> got = b.Read(bytes.size(), 20s, 500ms);
  writer.join();
  return got;
}

// Counts the set bits of the XOR of each pair, so 0x55 against 0x54 counts 1. Bytes beyond the
// shorter vector are ignored, so callers check the sizes first.
int DifferentBits(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y) {
  int bits = 0;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    bits += std::popcount(static_cast<unsigned>(x[i] ^ y[i]));
  }
  return bits;
}

// The ends' own rates, as their programs set them: bytes sent at 9600 and read at 57600 (and
// the other way) arrive garbled, as on a cable; once both ends agree they arrive exact. Each
// direction is paced at its writing end's rate.
TEST(NullModem, EndsAtOtherRatesGarbleWhatCrosses) {
  CNullModemOptions options;
  options.baudRate = 9600;  // both ends start here
  CNullModem line;
  ASSERT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  ASSERT_TRUE(a.Ok() && b.Ok());
  const auto bytes = Pattern(100, 4);
  // What crosses: all of it when it should come exact, else what came until the line was quiet.
  auto across = [&](CCableEnd& from, CCableEnd& to, bool exact) {
    std::thread writer([&] { EXPECT_TRUE(from.Write(bytes, 10s)); });
    // Asking for 800 bytes when 100 were sent keeps the count from ending the read early, since a
    // faster receiver can read more than was sent. The 250 ms of quiet ends it instead, and leaves
    // the line empty for the next crossing.
    const auto got = to.Read(exact ? bytes.size() : bytes.size() * 8, 10s, 250ms);
    writer.join();
    return got;
  };
  // Only B changes, so A still runs at 9600 and the rates differ by 57600 / 9600 = 6.
  ASSERT_TRUE(b.SetRate(B57600));
  const auto fastReader = across(a, b, false);
  EXPECT_NE(fastReader, bytes);
  EXPECT_GT(fastReader.size(), bytes.size()) << "a receiver at 6 x the rate reads more";
  const auto slowReader = across(b, a, false);
  EXPECT_NE(slowReader, bytes);
  EXPECT_LT(slowReader.size(), bytes.size()) << "a receiver at a sixth of the rate reads fewer";
  EXPECT_FALSE(slowReader.empty()) << "but it reads something";

  ASSERT_TRUE(a.SetRate(B57600));
  EXPECT_EQ(across(a, b, true), bytes);
  EXPECT_EQ(across(b, a, true), bytes);
  // Going back down shows that the line follows later changes too, not just the first one.
  ASSERT_TRUE(a.SetRate(B9600) && b.SetRate(B9600));
  EXPECT_EQ(across(a, b, true), bytes);
}

// A null-modem told not to model the ends carries everything as sent, whatever they are set
// to (the echo peer of the Windows channel suites, which answers at any rate).
TEST(NullModem, EndsNotModelledCarryAsSentAtAnyRate) {
  CNullModemOptions options = Unpaced();
  options.modelEnds = false;
  CNullModem line;
  ASSERT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  // Only B's rate is changed, leaving the ends in the disagreement that garbles bytes when they
  // are modelled.
  ASSERT_TRUE(a.Ok() && b.SetRate(B57600));
  const auto bytes = Pattern(1000, 6);
  std::thread writer([&] { EXPECT_TRUE(a.Write(bytes, 10s)); });
  EXPECT_EQ(b.Read(bytes.size(), 10s), bytes);
  writer.join();
}

TEST(NullModem, CarriesBytesBothWaysUnchanged) {
  CNullModem line;
  ASSERT_TRUE(line.Start(Unpaced()));
  EXPECT_NE(line.DeviceA(), line.DeviceB());
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  ASSERT_TRUE(a.Ok() && b.Ok());
  // The two seeds give different bytes, so data sent back to its own writer would not pass for
  // data from the other end.
  const auto toB = Pattern(300000, 1);
  const auto toA = Pattern(300000, 2);
  std::thread writerA([&] { EXPECT_TRUE(a.Write(toB, 20s)); });
  std::thread writerB([&] { EXPECT_TRUE(b.Write(toA, 20s)); });
  std::vector<std::uint8_t> atA;
  std::thread readerA([&] { atA = a.Read(toA.size(), 20s); });
  const auto atB = b.Read(toB.size(), 20s);
  writerA.join();
  writerB.join();
  readerA.join();
  EXPECT_TRUE(atB == toB);
  EXPECT_TRUE(atA == toA);
  EXPECT_EQ(line.BytesAtoB(), toB.size());
  EXPECT_EQ(line.BytesBtoA(), toA.size());
}

TEST(NullModem, SameSeedSameCorruptionOtherSeedOther) {
  CNullModemOptions options = Unpaced();
  options.bitErrorRate = 1e-3;
  options.seed = 7;
  const auto sent = Pattern(20000, 3);
  const auto first = Through(options, sent);
  const auto second = Through(options, sent);
  options.seed = 8;
  const auto other = Through(options, sent);
  // Bit errors change bytes but must not add or lose them. DifferentBits also needs equal lengths
  // to compare the whole transfer.
  ASSERT_EQ(first.size(), sent.size());
  ASSERT_EQ(other.size(), sent.size());
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first == other);
  // 160 flipped bits expected: a wide band around it.
  const int flipped = DifferentBits(first, sent);
  // 20000 bytes are 160000 bits, and at 1e-3 that makes 160 flips with a standard deviation of
  // about 13. Both bounds lie more than four deviations away.
  EXPECT_GT(flipped, 100);
  EXPECT_LT(flipped, 230);
}

TEST(NullModem, DropRateIsRoughlyAsAsked) {
  CNullModemOptions options = Unpaced();
  options.dropRate = 0.1;
  options.seed = 11;
  CNullModem line;
  const auto sent = Pattern(20000, 4);
  const auto got = Through(options, sent, &line);
  // A tenth of 20000 is 2000 lost and 18000 received, with a standard deviation of about 42. The
  // band allows 600 either way.
  EXPECT_GT(got.size(), 17400u);
  EXPECT_LT(got.size(), 18600u);
  // The byte counter counts what was delivered, not what was written; the dropped counter accounts
  // for the rest.
  EXPECT_EQ(line.BytesAtoB(), got.size());
  EXPECT_EQ(line.DroppedAtoB(), sent.size() - got.size());
  // What arrives is a subsequence of what was sent, unchanged.
  std::size_t at = 0;
  // Matches each received byte to its earliest possible place after the previous match: 1 3 out of
  // 1 2 3 4 matches at 0 and 2. The position never moves back, so bytes that arrive out of order
  // run off the end and fail.
  for (std::uint8_t byte : got) {
    while (at < sent.size() && sent[at] != byte) ++at;
    ASSERT_LT(at, sent.size());
    ++at;
  }
}

TEST(NullModem, NoiseBurstHitsOnlyItsRange) {
  CNullModemOptions options = Unpaced();
  options.burstOffset = 1000;
  options.burstLength = 64;
  const std::vector<std::uint8_t> sent(4000, 0x55);
  const auto got = Through(options, sent);
  ASSERT_EQ(got.size(), sent.size());
  int changed = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Offset 1000 and length 64 cover the indexes 1000 to 1063; 1064 must be untouched again.
    const bool inBurst = i >= 1000 && i < 1064;
    if (!inBurst) {
      ASSERT_EQ(got[i], 0x55) << i;
    } else if (got[i] != 0x55) {
      ++changed;
    }
  }
  // A byte inside the burst may still come out as 0x55, so not all 64 have to differ.
  EXPECT_GT(changed, 50);
}

TEST(NullModem, StallHoldsTheLineWithoutLoss) {
  CNullModemOptions options = Unpaced();
  options.stallOffset = 10;
  options.stallMilliseconds = 400;
  CNullModem line;
  ASSERT_TRUE(line.Start(options));
  CCableEnd a(line.DeviceA());
  CCableEnd b(line.DeviceB());
  const auto sent = Pattern(20, 5);
  ASSERT_TRUE(a.Write(sent, 5s));
  // Asks for all 20 bytes but gives up after 200 ms of quiet, which is shorter than the 400 ms
  // stall. It therefore returns during the stall with the 10 bytes that went before it.
  const auto before = b.Read(20, 5s, 200ms);
  EXPECT_EQ(before.size(), 10u);
  const auto started = Clock::now();
  const auto after = b.Read(10, 5s);
  // About 200 ms of the stall is left after the first read's quiet time; the 100 ms bound leaves a
  // margin for delays.
  EXPECT_GT(Clock::now() - started, 100ms);
  std::vector<std::uint8_t> all = before;
  all.insert(all.end(), after.begin(), after.end());
  EXPECT_EQ(all, sent);
}

TEST(NullModem, FewerDataBitsDropTheHighBits) {
  CNullModemOptions options = Unpaced();
  options.dataBits = 7;
  // Seven data bits keep the low bits: 0xFF becomes 0x7F, 0x80 becomes 0x00, and 0x41 fits
  // unchanged.
  const auto got = Through(options, {0xFF, 0x80, 0x41});
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x7F, 0x00, 0x41}));
}

TEST(NullModem, TraceRecordsBothDirections) {
  const CScratchDir scratch("null-modem");
  const std::string path = scratch.File("trace.txt");
  CNullModemOptions options = Unpaced();
  options.traceFile = path;
  {
    CNullModem line;
    ASSERT_TRUE(line.Start(options));
    CCableEnd a(line.DeviceA());
    CCableEnd b(line.DeviceB());
    ASSERT_TRUE(a.Write({0x01, 0xAB}, 5s));
    // Each read waits until the bytes have crossed before the other direction starts, so each
    // direction's bytes are expected together in one trace entry.
    EXPECT_EQ(b.Read(2, 5s).size(), 2u);
    ASSERT_TRUE(b.Write({0x7E}, 5s));
    EXPECT_EQ(a.Read(1, 5s).size(), 1u);
    // The line is stopped before the trace is opened for reading.
    line.Stop();
  }
  std::ifstream trace(path);
  std::stringstream text;
  text << trace.rdbuf();
  const std::string written = text.str();
  EXPECT_NE(written.find("A>B 01 AB"), std::string::npos) << written;
  EXPECT_NE(written.find("B>A 7E"), std::string::npos) << written;
  double stamp = -1;
  std::istringstream first(written);
  first >> stamp;
  EXPECT_GE(stamp, 0.0);
}

TEST(NullModem, SurvivesAnEndBeingClosedAndReopened) {
  CNullModem line;
  ASSERT_TRUE(line.Start(Unpaced()));
  CCableEnd b(line.DeviceB());
  for (int round = 0; round < 3; ++round) {
    CCableEnd a(line.DeviceA());
    ASSERT_TRUE(a.Ok());
    // A new seed each round keeps leftovers from an earlier round from matching.
    const auto sent = Pattern(100, 10 + round);
    ASSERT_TRUE(a.Write(sent, 5s));
    EXPECT_EQ(b.Read(100, 5s), sent) << round;
    // Closed explicitly, ahead of the sleep, so that the line has 50 ms with this end gone before
    // the next round opens it again. B stays open throughout.
    a.Close();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(line.IsRunning());
}

TEST(NullModem, InvalidOptionsAreRefused) {
  // Each case starts from the defaults, which Start accepts, and changes one field, so a refusal
  // comes from that field. A refused line must also not be left running.
  const auto refused = [](auto change) {
    CNullModemOptions options;
    change(options);
    CNullModem line;
    return !line.Start(options) && !line.IsRunning();
  };
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.baudRate = 0; }));
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.dataBits = 9; }));
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.parity = 'X'; }));
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.stopBits = 3; }));
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.bitErrorRate = 1.5; }));
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.dropRate = -0.1; }));
  EXPECT_TRUE(refused([](CNullModemOptions& o) { o.traceFile = "/nonexistent/dir/trace"; }));
  CNullModem line;
  ASSERT_TRUE(line.Start(CNullModemOptions{}));
  EXPECT_FALSE(line.Start(CNullModemOptions{}));  // already running
}

TEST(NullModem, CharacterTimeCountsEveryBit) {
  CNullModemOptions options;
  // The start bit counts too: 1 + 8 + 1 = 10 bits here, then 1 + 7 + 1 + 2 = 11 with parity and
  // two stop bits, and 1 + 5 + 1.5 = 7.5 for the last.
  EXPECT_DOUBLE_EQ(CNullModem::CharacterSeconds(options), 10.0 / 9600);
  options.baudRate = 4800;
  options.dataBits = 7;
  options.parity = 'E';
  options.stopBits = 2;
  EXPECT_DOUBLE_EQ(CNullModem::CharacterSeconds(options), 11.0 / 4800);
  options.dataBits = 5;
  options.parity = 'N';
  options.stopBits = 1.5;
  EXPECT_DOUBLE_EQ(CNullModem::CharacterSeconds(options), 7.5 / 4800);
}

}  // namespace
}  // namespace pelmora::testing
