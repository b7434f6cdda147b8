// The BHTBuffer text: the decoder's length rules and edge cases, and the encoder as its exact
// inverse for byte strings of every length.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bht/buffer_text.h"

namespace pelmora {
namespace {

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

TEST(BhtBufferText, DecodedLengthFollowsTheGroupCount) {
  struct Case {
    std::size_t symbols;
    std::size_t bytes;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 2}, Case{4, 1}, Case{5, 1},
                        Case{6, 4}, Case{7, 3}, Case{8, 3}, Case{9, 6}}) {
    EXPECT_EQ(DecodeBufferText(std::string(c.symbols, 'k')).size(), c.bytes) << c.symbols;
  }
}

TEST(BhtBufferText, FourOrFiveSymbolsGiveTheFirstByteOfTheGroupPair) {
  // The trailing symbols beyond the group do not matter, and a fifth one changes nothing.
  const std::string three = DecodeBufferText("q7Z");
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(DecodeBufferText("q7Zx"), DecodeBufferText("q7Zxy"));
  EXPECT_EQ(DecodeBufferText("q7Zx").size(), 1u);
}

TEST(BhtBufferText, BytesOutsideTheAlphabetAreNotRefused) {
  const std::string text = std::string("\x00\xff\x20!~\x80", 6);
  EXPECT_EQ(DecodeBufferText(text).size(), 4u);
}

TEST(BhtBufferText, EncoderWritesOnlyAlphabetSymbols) {
  const std::string bytes = std::string("\x00\x00\xff\xff\x01\x80\x7f", 7);
  const std::string text = EncodeBufferText(bytes);
  EXPECT_EQ(text.size(), 3u * 4 + 1);
  for (char c : text) EXPECT_TRUE(IsAlphabet(c)) << int(c);
  EXPECT_EQ(EncodeBufferText("").size(), 0u);
  EXPECT_EQ(EncodeBufferText("ab").size(), 3u);
}

TEST(BhtBufferText, ZeroBytesSurviveAndCount) {
  const std::string zeros(9, '\0');
  EXPECT_EQ(DecodeBufferText(EncodeBufferText(zeros)), zeros);
  const std::string mixed = std::string("A\0B\0", 4);
  EXPECT_EQ(DecodeBufferText(EncodeBufferText(mixed)), mixed);
}

TEST(BhtBufferText, TablesAreTheDocumentedOnes) {
  // Worked out by hand from the tables in bht/buffer_text.h; hosts' encoders rely on them.
  EXPECT_EQ(DecodeBufferText("q7Z"), "\x84\x8f");
  EXPECT_EQ(DecodeBufferText("q7Zx"), "\x8f");
  EXPECT_EQ(EncodeBufferText("A1"), "7JL");
  EXPECT_EQ(DecodeBufferText("7JL"), "A1");
}

TEST(BhtBufferText, DecodeIsTheInverseOfEncodeForEveryLength) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= 2000; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(byte(random));
    const std::string text = EncodeBufferText(bytes);
    ASSERT_EQ(DecodeBufferText(text), bytes) << "length " << length;
  }
}

TEST(BhtBufferText, EncodeIsTheInverseOfDecodeOnWellFormedTexts) {
  // Texts the encoder can write (group values below 65536) come back unchanged.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(0, 65535);
  for (int groups = 1; groups < 50; ++groups) {
    std::string bytes;
    for (int g = 0; g < groups; ++g) {
      const int v = value(random);
      bytes.push_back(static_cast<char>(v >> 8));
      bytes.push_back(static_cast<char>(v & 0xFF));
    }
    const std::string text = EncodeBufferText(bytes);
    EXPECT_EQ(EncodeBufferText(DecodeBufferText(text)), text);
  }
}

}  // namespace
}  // namespace pelmora
