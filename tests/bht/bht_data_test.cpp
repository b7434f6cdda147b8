// The BHT data behind BHTBuffer, as the control and the fake host keep it: reads advance the
// position and stop at the end, a position before the start reads nothing, and a record
// shorter than its length is filled up with NUL bytes.
#include "transfer/bht_data.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora {
namespace {

std::string ReadSome(CBhtData& data, std::int32_t count) {
  std::string area(static_cast<std::size_t>(count), '?');
  const std::int32_t got = data.Read(reinterpret_cast<std::uint8_t*>(area.data()), count);
  return area.substr(0, static_cast<std::size_t>(got));
}

TEST(BhtData, ReadsAdvanceAndStopAtTheEnd) {
  CBhtData data;
  data.Set("abcdefg");
  EXPECT_EQ(ReadSome(data, 3), "abc");
  EXPECT_EQ(data.GetPosition(), 3);
  EXPECT_EQ(ReadSome(data, 10), "defg");
  EXPECT_EQ(ReadSome(data, 1), "");
  data.SetPosition(2);  // a record read again
  EXPECT_EQ(ReadSome(data, 2), "cd");
}

TEST(BhtData, PositionsOutsideTheDataReadNothing) {
  CBhtData data;
  data.Set("abc");
  for (const std::int32_t position : {-1, -100, 3, 50}) {
    SCOPED_TRACE(position);
    data.SetPosition(position);
    EXPECT_EQ(ReadSome(data, 2), "");
    EXPECT_EQ(data.GetPosition(), position);
  }
}

TEST(BhtData, AppendKeepsTheRecordLengthWithNulFill) {
  CBhtData data;
  data.Append("ab", 4);
  data.Append("wxyz", 2);
  data.Append("ignored", 0);
  EXPECT_EQ(data.Text(), std::string("ab\0\0wx", 6));
  EXPECT_EQ(data.GetPosition(), 6);
  data.Clear();
  EXPECT_EQ(data.Text(), "");
  EXPECT_EQ(data.GetPosition(), 0);
}

}  // namespace
}  // namespace pelmora
