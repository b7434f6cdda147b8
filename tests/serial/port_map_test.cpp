/*
 * Checks how port numbers 1 to 32 become device names. DefaultDevice gives the system's name
 * without needing a map, while DeviceFor prefers a name stored with SetDevice and otherwise falls
 * back to that default. Each test uses a new CPortMap, so overrides do not carry over.
 */
#include "serial/port_map.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

struct CDefaultCase {
  int port;
  const char* device;
};

class PortMapDefault : public ::testing::TestWithParam<CDefaultCase> {};

// The map has no overrides here, so both lookups must agree.
TEST_P(PortMapDefault, MapsNumberToSystemDevice) {
  CPortMap map;
  EXPECT_EQ(CPortMap::DefaultDevice(GetParam().port), GetParam().device);
  EXPECT_EQ(map.DeviceFor(GetParam().port), GetParam().device);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Windows, PortMapDefault,
                         ::testing::Values(CDefaultCase{1, "COM1"}, CDefaultCase{9, "COM9"},
                                           CDefaultCase{10, "\\\\.\\COM10"},
                                           CDefaultCase{32, "\\\\.\\COM32"}, CDefaultCase{0, ""},
                                           CDefaultCase{33, ""}, CDefaultCase{-1, ""}));
#else
// Device numbering starts at 0, so port 1 is ttyS0 and port 32 is ttyS31.
INSTANTIATE_TEST_SUITE_P(Posix, PortMapDefault,
                         ::testing::Values(CDefaultCase{1, "/dev/ttyS0"},
                                           CDefaultCase{9, "/dev/ttyS8"},
                                           CDefaultCase{10, "/dev/ttyS9"},
                                           CDefaultCase{32, "/dev/ttyS31"}, CDefaultCase{0, ""},
                                           CDefaultCase{33, ""}, CDefaultCase{-1, ""}));
#endif

TEST(PortMap, OverrideReplacesOneNumberOnly) {
  CPortMap map;
  EXPECT_TRUE(map.SetDevice(3, "/dev/pts/7"));
  EXPECT_EQ(map.DeviceFor(3), "/dev/pts/7");
  EXPECT_EQ(map.DeviceFor(4), CPortMap::DefaultDevice(4));
  EXPECT_TRUE(map.SetDevice(32, "/dev/ttyUSB0"));
  EXPECT_EQ(map.DeviceFor(32), "/dev/ttyUSB0");
}

TEST(PortMap, EmptyDeviceRestoresDefault) {
  CPortMap map;
  // Without this override first, the default seen at the end would prove nothing.
  map.SetDevice(1, "/dev/pts/1");
  EXPECT_TRUE(map.SetDevice(1, ""));
  EXPECT_EQ(map.DeviceFor(1), CPortMap::DefaultDevice(1));
}

TEST(PortMap, NumbersOutsideRangeAreRefused) {
  CPortMap map;
  EXPECT_FALSE(map.SetDevice(0, "/dev/x"));
  EXPECT_FALSE(map.SetDevice(33, "/dev/x"));
  EXPECT_EQ(map.DeviceFor(0), "");
  EXPECT_EQ(map.DeviceFor(33), "");
}

}  // namespace
}  // namespace pelmora
