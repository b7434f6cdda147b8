// Field helpers of the block protocol's frames.
#include "block/block_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora {
namespace {

std::string Text(const CByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()),
                     static_cast<std::size_t>(buffer.GetLength()));
}

struct CFieldCase {
  std::int32_t value, digits, column;
  const char* expected;
};

class NumberFieldTest : public ::testing::TestWithParam<CFieldCase> {};

TEST_P(NumberFieldTest, DigitsFirstThenSpacesToTheColumn) {
  CByteBuffer buffer;
  AppendNumberField(buffer, GetParam().value, GetParam().digits, GetParam().column);
  EXPECT_EQ(Text(buffer), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NumberFieldTest,
    ::testing::Values(CFieldCase{1, 5, 5, "1    "}, CFieldCase{9999, 5, 5, "9999 "},
                      CFieldCase{128, 3, 3, "128"}, CFieldCase{0, 3, 3, "0  "},
                      CFieldCase{300, 6, 7, "300    "}, CFieldCase{999999, 6, 7, "999999 "},
                      CFieldCase{1234567, 6, 7, "123456 "},  // cut
                      CFieldCase{-5, 3, 3, "-5 "}, CFieldCase{255, 3, 3, "255"}));

TEST(NumberFieldTest, PadsUpToAnAbsoluteColumn) {
  CByteBuffer buffer;
  buffer.Append(0x02);
  buffer.Append(0x01);
  AppendNumberField(buffer, 42, 5, 7);
  EXPECT_EQ(Text(buffer), std::string("\x02\x01") + "42   ");
}

TEST(PayloadChecksumTest, XorOfBytes10To137) {
  CByteBuffer buffer;
  buffer.PadTo(10, 0xFF);  // not part of the payload
  buffer.PadTo(138, 0x20);
  EXPECT_EQ(PayloadChecksum(buffer), 0);  // 128 equal bytes
  CByteBuffer other;
  other.PadTo(10, 0x00);
  other.Append(0x5A);
  other.Append(0x0F);
  other.PadTo(137, 0x00);
  other.Append(0x81);
  other.Append(0x77);  // offset 138: outside the payload
  EXPECT_EQ(PayloadChecksum(other), 0x5A ^ 0x0F ^ 0x81);
}

struct CReadCase {
  const char* text;
  std::int32_t expected;
};

class FieldValueTest : public ::testing::TestWithParam<CReadCase> {};

TEST_P(FieldValueTest, ReadsAsAtoi) {
  CByteBuffer buffer;
  for (const char* c = "xx"; *c; ++c) buffer.Append(*c);
  const std::string text = GetParam().text;
  for (char c : text) buffer.Append(static_cast<std::uint8_t>(c));
  buffer.Append('7');  // beyond the field
  EXPECT_EQ(FieldValue(buffer, 2, static_cast<std::int32_t>(text.size())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldValueTest,
                         ::testing::Values(CReadCase{"300    ", 300}, CReadCase{"  12   ", 12},
                                           CReadCase{"       ", 0}, CReadCase{"abc    ", 0},
                                           CReadCase{"-42    ", -42}, CReadCase{"+42    ", 42},
                                           CReadCase{"12a4   ", 12}, CReadCase{"9999999", 9999999},
                                           CReadCase{"256", 256}, CReadCase{"\t 5", 5},
                                           CReadCase{"1 2", 1}));

TEST(LowerCaseAnsiTest, AsciiAndCodePageLetters) {
  EXPECT_EQ(LowerCaseAnsi("Data.TXT"), "data.txt");
  EXPECT_EQ(LowerCaseAnsi("A-Z_09 "), "a-z_09 ");
  // L stroke, S acute, Z dot, A ogonek, O acute -> their lower-case forms; the times sign stays
  EXPECT_EQ(LowerCaseAnsi("\xA3\x8C\xAF\xA5\xD3\xD7"), "\xB3\x9C\xBF\xB9\xF3\xD7");
}

}  // namespace
}  // namespace pelmora
