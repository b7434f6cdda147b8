// The termios2 record the POSIX backend writes for each line setting.
#include "serial/posix/termios_line.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>

namespace pelmora {
namespace {

// Stop codes 1 and 2 both expect twoStopFlag, as termios has a single bit for the stop length.
struct CFlagCase {
  CLineSettings settings;
  tcflag_t parityFlags;  // of PARENB | PARODD | CMSPAR
  tcflag_t sizeFlag;
  bool twoStopFlag;
};

class TermiosLine : public ::testing::TestWithParam<CFlagCase> {};

TEST_P(TermiosLine, ComposesFlagsAndDecodesThemBack) {
  const CFlagCase c = GetParam();
  struct termios2 line {};
  line.c_cflag = B9600 | CS7 | CSTOPB | PARENB | HUPCL;  // whatever the driver had before
  line.c_lflag = ICANON | ECHO | ISIG;
  line.c_iflag = IXON | ICRNL;
  line.c_oflag = OPOST;
  ComposeLine(c.settings, true, line);
  EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
  EXPECT_EQ(line.c_cflag & CSIZE, c.sizeFlag);
  EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.twoStopFlag);
  EXPECT_EQ(line.c_cflag & CBAUD, RateFlag(c.settings.baudRate));
  EXPECT_EQ(line.c_cflag & (CBAUD << IBSHIFT), 0u) << "input at the output rate";
  EXPECT_EQ(line.c_ospeed, static_cast<speed_t>(c.settings.baudRate));
  EXPECT_EQ(line.c_ispeed, static_cast<speed_t>(c.settings.baudRate));
  EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(line.c_cflag & CREAD, 0u);
  EXPECT_NE(line.c_cflag & CLOCAL, 0u);
  EXPECT_NE(line.c_cflag & HUPCL, 0u) << "unrelated flags stay";
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(line.c_iflag & (IXON | ICRNL), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);

  CLineSettings decoded;
  bool hardwareFlow = false;
  DecodeLine(line, decoded, hardwareFlow);
  EXPECT_EQ(decoded.baudRate, c.settings.baudRate);
  EXPECT_EQ(decoded.parity, c.settings.parity);
  EXPECT_EQ(decoded.dataBits, c.settings.dataBits);
  EXPECT_EQ(decoded.stopCode, c.twoStopFlag ? 2 : 0);
  EXPECT_TRUE(hardwareFlow);
}

// Mark and space parity need CMSPAR beside PARENB; PARODD then selects mark, its absence space.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermiosLine,
    ::testing::Values(CFlagCase{{9600, 'N', 8, 0}, 0, CS8, false},
                      CFlagCase{{110, 'O', 7, 0}, PARENB | PARODD, CS7, false},
                      CFlagCase{{300, 'E', 6, 2}, PARENB, CS6, true},
                      CFlagCase{{14400, 'M', 8, 0}, PARENB | PARODD | CMSPAR, CS8, false},
                      CFlagCase{{128000, 'S', 8, 2}, PARENB | CMSPAR, CS8, true},
                      // 1.5 stop bits: the two-stop flag, which a UART sends as 1.5 with
                      // five data bits.
                      CFlagCase{{256000, 'N', 5, 1}, 0, CS5, true},
                      CFlagCase{{56000, 'E', 8, 1}, PARENB, CS8, true}));

// A rate with a constant of its own keeps it (stty and the C library read the real rate); any
// other rate goes through BOTHER with the rate in the speed fields.
TEST(TermiosLineRate, StandardConstantWhereOneExistsElseBother) {
  const struct {
    int rate;
    tcflag_t flag;
  } cases[] = {{110, B110},       {9600, B9600},     {57600, B57600},   {115200, B115200},
               {230400, B230400}, {460800, B460800}, {921600, B921600}, {4000000, B4000000},
               {14400, BOTHER},   {128000, BOTHER},  {256000, BOTHER},  {250000, BOTHER},
               {1, BOTHER},       {134, BOTHER}};
  for (const auto& c : cases) {
    struct termios2 line {};
    line.c_cflag = B38400 | (B2400 << IBSHIFT);
    ComposeLine(CLineSettings{c.rate, 'N', 8, 0}, false, line);
    EXPECT_EQ(line.c_cflag & CBAUD, c.flag) << c.rate;
    EXPECT_EQ(line.c_cflag & (CBAUD << IBSHIFT), 0u) << c.rate;
    EXPECT_EQ(line.c_ospeed, static_cast<speed_t>(c.rate));
  }
}

TEST(TermiosLineFlow, HandshakeOnlyWhenAsked) {
  struct termios2 line {};
  // The handshake starts switched on, so passing false has to remove the flag.
  line.c_cflag = CRTSCTS;
  ComposeLine(CLineSettings{}, false, line);
  EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
}

}  // namespace
}  // namespace pelmora
