/*
 * Checks the text form of the line settings in both directions. BuildModeString turns numbers into
 * a mode string on every platform; ParseModeString, tested only outside Windows, turns such a
 * string back into CLineSettings. Both use a stop code rather than a bit count: 0, 1 and 2 stand
 * for 1, 1.5 and 2 stop bits. The first three parse cases reverse the first three build cases, so
 * a change to the syntax must be made on both sides.
 */
#include <gtest/gtest.h>

#include "serial/serial_port.h"
#ifndef _WIN32
#include "serial/posix/line_settings.h"
#endif

namespace pelmora {
namespace {

struct CModeCase {
  int baud;
  char parity;
  int data;
  int stop;
  const char* mode;
};

class ModeString : public ::testing::TestWithParam<CModeCase> {};

TEST_P(ModeString, IsWrittenInDeviceControlSyntax) {
  const CModeCase c = GetParam();
  EXPECT_EQ(CSerialPort::BuildModeString(c.baud, c.parity, c.data, c.stop), c.mode);
}

// The builder does not validate: stop code 3 has no translation and is written as it is, giving
// "stop=3", which the parser refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeString,
    ::testing::Values(CModeCase{9600, 'N', 8, 0, "baud=9600 parity=N data=8 stop=1"},
                      CModeCase{110, 'O', 7, 1, "baud=110 parity=O data=7 stop=1.5"},
                      CModeCase{256000, 'E', 5, 2, "baud=256000 parity=E data=5 stop=2"},
                      CModeCase{14400, 'M', 6, 0, "baud=14400 parity=M data=6 stop=1"},
                      CModeCase{128000, 'S', 8, 2, "baud=128000 parity=S data=8 stop=2"},
                      CModeCase{19200, 'N', 8, 3, "baud=19200 parity=N data=8 stop=3"}));

#ifndef _WIN32
// The expected settings are read only when accepted is true, so refused cases leave them empty.
struct CParseCase {
  const char* mode;
  bool accepted;
  CLineSettings expected;
};

class ModeStringParse : public ::testing::TestWithParam<CParseCase> {};

TEST_P(ModeStringParse, AcceptsWhatTheChannelBuildsAndNothingElse) {
  const CParseCase c = GetParam();
  // These start values match no expected result, so a field the parser failed to set would show. A
  // refused string must leave all four as they were, even if the fault comes after valid fields.
  CLineSettings parsed{1, 'X', 1, 9};
  const CLineSettings untouched = parsed;
  ASSERT_EQ(ParseModeString(c.mode, parsed), c.accepted) << c.mode;
  const CLineSettings& want = c.accepted ? c.expected : untouched;
  EXPECT_EQ(parsed.baudRate, want.baudRate);
  EXPECT_EQ(parsed.parity, want.parity);
  EXPECT_EQ(parsed.dataBits, want.dataBits);
  EXPECT_EQ(parsed.stopCode, want.stopCode);
}

// Keys may come in any order and letter case, with repeated spaces between them, and a lowercase
// parity is stored in uppercase. A missing, repeated or unknown key refuses the string, as do 4 or
// 9 data bits and a baud rate that is zero, negative or not entirely digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeStringParse,
    ::testing::Values(CParseCase{"baud=9600 parity=N data=8 stop=1", true, {9600, 'N', 8, 0}},
                      CParseCase{"baud=110 parity=O data=7 stop=1.5", true, {110, 'O', 7, 1}},
                      CParseCase{"baud=256000 parity=E data=5 stop=2", true, {256000, 'E', 5, 2}},
                      CParseCase{"BAUD=14400  Parity=m data=6 stop=1", true, {14400, 'M', 6, 0}},
                      CParseCase{"stop=2 data=8 parity=S baud=128000", true, {128000, 'S', 8, 2}},
                      CParseCase{"baud=9600 parity=X data=8 stop=1", false, {}},
                      CParseCase{"baud=9600 parity=N data=9 stop=1", false, {}},
                      CParseCase{"baud=9600 parity=N data=4 stop=1", false, {}},
                      CParseCase{"baud=9600 parity=N data=8 stop=3", false, {}},
                      CParseCase{"baud=0 parity=N data=8 stop=1", false, {}},
                      CParseCase{"baud=-9600 parity=N data=8 stop=1", false, {}},
                      CParseCase{"baud=96x0 parity=N data=8 stop=1", false, {}},
                      CParseCase{"baud=9600 parity=N data=8", false, {}},
                      CParseCase{"baud=9600 baud=9600 parity=N data=8 stop=1", false, {}},
                      CParseCase{"baud=9600 parity=N data=8 stop=1 dtr=on", false, {}},
                      CParseCase{"", false, {}}));
#endif

}  // namespace
}  // namespace pelmora
