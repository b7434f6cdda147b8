#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pelmora::platform {
namespace {

// The Polish letters, in UTF-8 and in code page 1250.
const std::string POLISH_LOWER_UTF8 = "ąęłóśźżńć";
const std::string POLISH_UPPER_UTF8 = "ĄĘŁÓŚŹŻŃĆ";
const std::string POLISH_LOWER_1250 = "\xB9\xEA\xB3\xF3\x9C\x9F\xBF\xF1\xE6";
const std::string POLISH_UPPER_1250 = "\xA5\xCA\xA3\xD3\x8C\x8F\xAF\xD1\xC6";
const std::wstring POLISH_WIDE = L"ąęłóśźżńćĄĘŁÓŚŹŻŃĆ";

// Runs on the test thread. The POSIX side is always code page 1250; Windows uses the system's.
bool AnsiIs1250() {
#ifdef _WIN32
  return GetACP() == 1250;
#else
  return true;
#endif
}

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AnsiIs1250()) GTEST_SKIP() << "the ANSI code page is not 1250";
  }
};

TEST_F(TextTest, PolishLettersRoundTripThroughTheCodePage) {
  EXPECT_EQ(AnsiFromUtf8(POLISH_LOWER_UTF8), POLISH_LOWER_1250);
  EXPECT_EQ(AnsiFromUtf8(POLISH_UPPER_UTF8), POLISH_UPPER_1250);
  EXPECT_EQ(Utf8FromAnsi(POLISH_LOWER_1250), POLISH_LOWER_UTF8);
  EXPECT_EQ(Utf8FromAnsi(POLISH_UPPER_1250), POLISH_UPPER_UTF8);
  EXPECT_EQ(WideFromAnsi(POLISH_LOWER_1250 + POLISH_UPPER_1250), POLISH_WIDE);
  EXPECT_EQ(AnsiFromWide(POLISH_WIDE), POLISH_LOWER_1250 + POLISH_UPPER_1250);
  EXPECT_EQ(AnsiFromUtf8("Zażółć gęślą jaźń"), "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1");
}

TEST_F(TextTest, UpperCaseCoversPolishLetters) {
  EXPECT_EQ(ToUpperAnsi(POLISH_LOWER_1250), POLISH_UPPER_1250);
  EXPECT_EQ(ToUpperAnsi(POLISH_UPPER_1250), POLISH_UPPER_1250);
  EXPECT_EQ(ToUpperAnsi("file-01.txt"), "FILE-01.TXT");
  // Sharp s, division sign and the dot above have no capital.
  EXPECT_EQ(ToUpperAnsi("\xDF\xF7\xFF"), "\xDF\xF7\xFF");
  EXPECT_EQ(ToUpperAnsi(std::string("a\0b", 3)), std::string("A\0B", 3));
}

TEST_F(TextTest, UnmappableCharactersBecomeQuestionMarks) {
  EXPECT_EQ(AnsiFromUtf8("a\xE6\x97\xA5z"), "a?z");  // a CJK character
  EXPECT_EQ(AnsiFromWide(L"\u65E5\u00E9"), "?\xE9");
  EXPECT_EQ(AnsiFromUtf8("\xE2\x82\xAC"), "\x80");  // the euro sign is in the code page
}

TEST_F(TextTest, EveryByteSurvivesARoundTripThroughUtf16) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(AnsiFromWide(WideFromAnsi(all)), all);
  EXPECT_EQ(AnsiFromUtf8(Utf8FromAnsi(all)), all);
}

TEST(Text, EmptyTextStaysEmpty) {
  EXPECT_EQ(ToUpperAnsi(""), "");
  EXPECT_EQ(WideFromAnsi(""), L"");
  EXPECT_EQ(AnsiFromWide(L""), "");
  EXPECT_EQ(AnsiFromUtf8(""), "");
  EXPECT_EQ(Utf8FromAnsi(""), "");
}

}  // namespace
}  // namespace pelmora::platform
