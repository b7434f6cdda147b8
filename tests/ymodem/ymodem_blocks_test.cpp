// CRC, block building and checking, block 0 parsing, reading data blocks from a file, and the
// batch list of CYModemEngine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/transfer_codes.h"
#include "ymodem/ymodem_engine.h"
#include "ymodem/ymodem_frame.h"
#include "ymodem/ymodem_sender.h"

namespace pelmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the frame into a vector, so that tests can compare whole blocks and slices of them with
// ==.
Bytes FrameBytes(const CByteBuffer& frame) {
  return Bytes(frame.Data(), frame.Data() + frame.GetLength());
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A received block with a correct CRC (or a spoiled one), as a peer would send it.
Bytes MakeBlock(std::uint8_t lead, std::uint8_t number, std::uint8_t complement, Bytes data) {
  // This pads a short field with zeros but also cuts a long one. The header cases that end in the
  // middle of a number rely on the cut: 124 name bytes, a zero and "5000" leave only "500" in the
  // 128 bytes.
  data.resize(lead == YMODEM_SOH ? 128 : 1024, 0x00);
  // The complement comes from the caller and is not worked out here, so a test can pair a number
  // with one that does not match it.
  Bytes block = {lead, number, complement};
  block.insert(block.end(), data.begin(), data.end());
  // The CRC covers the data bytes only. A block with a wrong number or complement therefore still
  // has a right CRC, and a check that rejects it can only have done so for the number pair.
  std::uint16_t crc = YModemCrc16(data.data(), static_cast<std::int32_t>(data.size()));
  // The CRC goes out high byte first.
  block.push_back(crc >> 8);
  block.push_back(crc & 0xFF);
  return block;
}

TEST(YModemCrc, CheckValueOfTheNineDigits) {
  Bytes digits = Text("123456789");
  // 0x31C3 is the published check value of the XMODEM variant of CRC-16 for these nine digits.
  EXPECT_EQ(YModemCrc16(digits.data(), 9), 0x31C3);
  // Zeros leave the CRC at zero only when it starts from zero and nothing is added at the end, so
  // this pins the start value as well.
  Bytes zeros(128, 0x00);
  EXPECT_EQ(YModemCrc16(zeros.data(), 128), 0x0000);
}

TEST(YModemCrc, SameResultOnManyThreadsAtOnce) {
  Bytes data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint16_t expected = YModemCrc16(data.data(), 1024);
  std::vector<std::thread> threads;
  // The workers only count, in an atomic, and the one expectation runs on the test thread after
  // the joins. The joins also keep the captured locals alive for as long as a worker uses them.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (YModemCrc16(data.data(), 1024) != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(YModemBlocks, HeaderBlockForATxtOf300Bytes) {
  CByteBuffer frame;
  CYModemHeader header;
  header.name = "A.TXT";
  header.size = 300;
  BuildYModemHeaderFrame(frame, header);
  Bytes block = FrameBytes(frame);
  // 3 bytes of lead, number and complement, 128 data bytes and 2 CRC bytes make 133.
  ASSERT_EQ(block.size(), 133u);
  // After the three lead bytes come "A.TXT", a zero, "300" and a zero. These take 10 of the 128
  // data bytes, which leaves the 118 zeros checked next. With time and mode not set, nothing
  // follows the size.
  Bytes front = {0x01, 0x00, 0xFF, 0x41, 0x2E, 0x54, 0x58, 0x54, 0x00, 0x33, 0x30, 0x30, 0x00};
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 13), front);
  EXPECT_EQ(Bytes(block.begin() + 13, block.begin() + 131), Bytes(118, 0x00));
  std::uint16_t crc = YModemCrc16(block.data() + 3, 128);
  EXPECT_EQ(block[131], crc >> 8);
  EXPECT_EQ(block[132], crc & 0xFF);
}

TEST(YModemBlocks, HeaderBlockOfAnEmptyFileCarriesSizeZero) {
  CByteBuffer frame;
  CYModemHeader header;
  header.name = "E";
  header.size = 0;
  BuildYModemHeaderFrame(frame, header);
  Bytes block = FrameBytes(frame);
  ASSERT_EQ(block.size(), 133u);
  // Size zero is written as the digit 0. Leaving the text empty would mean something else: the
  // parser reports an empty size as YMODEM_SIZE_UNKNOWN.
  EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 7), (Bytes{'E', 0x00, '0', 0x00}));
}

TEST(YModemBlocks, EndOfBatchBlockIsAllZeroAfterTheHeader) {
  CByteBuffer frame;
  BuildYModemEndOfBatchFrame(frame);
  Bytes expected = {0x01, 0x00, 0xFF};
  // The zero fill covers the two CRC bytes too, since the CRC of 128 zeros is zero.
  expected.resize(133, 0x00);
  EXPECT_EQ(FrameBytes(frame), expected);
}

// Cuts a real file into data blocks. Open must come first: it resets the announced size, the count
// of bytes read and the block number, which then carry over from one Next to the following one,
// while frame holds the latest block only.
class YModemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory =
        std::filesystem::temp_directory_path() /
        ("ymodem-blocks-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended early may have left under the same name.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
  }
  void TearDown() override {
    // The file is closed first because some platforms refuse to delete a file that is open.
    file.Close();
    std::filesystem::remove_all(directory);
  }
  std::string Write(const std::string& name, const Bytes& content) {
    std::string path = (directory / name).string();
    // The stream is closed when this function returns, so the content is on disk before the
    // returned path is opened for reading.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return path;
  }
  // The announced size is given apart from the file's real length, so a test can promise more than
  // the file holds.
  void Open(const std::string& path, std::int32_t announced) {
    ASSERT_TRUE(file.OpenForReading(path));
    size = announced;
    bytesRead = 0;
    number = 0;
  }
  // The next data block, numbered as the send numbers them.
  bool Next() {
    // Counting up before the read makes the first data block number 1, as 0 belongs to the header.
    // The 8-bit type takes 255 on to 0.
    ++number;
    return ReadYModemDataFrame(file, size, bytesRead, number, frame);
  }
  std::filesystem::path directory;
  platform::CFile file;
  std::int32_t size = 0;
  std::int32_t bytesRead = 0;
  std::uint8_t number = 0;
  CByteBuffer frame;
};

TEST_F(YModemFileTest, LastBlockIsPaddedWithFF) {
  // 2024 bytes are one full block of 1024 and a second with 1000 file bytes and 24 of fill. In the
  // second block the fill thus starts at 3 + 1000 = 1003 and the CRC at 3 + 1024 = 1027.
  Bytes content(2024);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  Open(Write("f", content), 2024);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(Next());
  Bytes block = FrameBytes(frame);
  ASSERT_EQ(block.size(), 1029u);
  EXPECT_EQ(block[0], 0x02);
  EXPECT_EQ(block[1], 2);
  EXPECT_EQ(block[2], 0xFD);
  EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 1003),
            Bytes(content.begin() + 1024, content.end()));
  EXPECT_EQ(Bytes(block.begin() + 1003, block.begin() + 1027), Bytes(24, 0xFF));
  const std::uint16_t crc = YModemCrc16(block.data() + 3, 1024);
  EXPECT_EQ(block[1027], crc >> 8);
  EXPECT_EQ(block[1028], crc & 0xFF);
  // The fill is not counted: the total stays at 2024 and does not become 2048.
  EXPECT_EQ(bytesRead, 2024);
}

TEST_F(YModemFileTest, EmptyFileGivesOneBlockOfFF) {
  Open(Write("e", {}), 0);
  ASSERT_TRUE(Next());
  Bytes block = FrameBytes(frame);
  ASSERT_EQ(block.size(), 1029u);
  EXPECT_EQ(Bytes(block.begin() + 3, block.end() - 2), Bytes(1024, 0xFF));
}

TEST_F(YModemFileTest, BlockNumbersWrapFrom255ToZero) {
  // 258 blocks are numbered 1 to 255, then 0, 1 and 2, so the run goes past the wrap and shows
  // that counting resumes normally.
  Open(Write("big", Bytes(258 * 1024, 0x5A)), 258 * 1024);
  std::vector<int> numbers;
  for (int i = 0; i < 258; ++i) {
    ASSERT_TRUE(Next());
    numbers.push_back(frame.GetAt(1));
    EXPECT_EQ(frame.GetAt(2), 0xFF - numbers.back());
  }
  EXPECT_EQ(numbers[0], 1);
  EXPECT_EQ(numbers[254], 255);
  EXPECT_EQ(numbers[255], 0);
  EXPECT_EQ(numbers[256], 1);
}

TEST_F(YModemFileTest, ShortReadBeforeTheAnnouncedEndFails) {
  // The second read finds 1500 - 1024 = 476 bytes where a full 1024 are still due. Fill is only
  // for the end of the announced size, so this must fail and not be padded.
  Open(Write("short", Bytes(1500, 0x11)), 5000);
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());
}

// The number byte and its complement must agree; either one damaged fails the block.
TEST(YModemCheck, NumberAndComplementMustAgree) {
  struct CCase {
    std::uint8_t number;
    std::uint8_t complement;
    bool passes;
  };
  // A pair is good when number and complement add up to 0xFF, as 5 and 0xFA do. The bad rows spoil
  // one side at a time, the last two by a single bit.
  for (const CCase& c : {CCase{5, 0xFA, true}, CCase{5, 0xF9, false}, CCase{4, 0xFA, false},
                         CCase{0, 0xFF, true}, CCase{0, 0x7F, false}, CCase{0x80, 0xFF, false}}) {
    const Bytes block = MakeBlock(YMODEM_STX, c.number, c.complement, Bytes(1024, 0x33));
    EXPECT_EQ(CheckYModemFrame(block.data(), 1024), c.passes)
        << int(c.number) << "/" << int(c.complement);
  }
}

TEST(YModemCheck, EitherCrcByteWrongFails) {
  // In a 128-byte block the CRC sits at 3 + 128 = 131 (high byte) and 132 (low byte).
  for (int spoilt : {131, 132}) {
    Bytes block = MakeBlock(YMODEM_SOH, 1, 0xFE, Text("data"));
    block[spoilt] ^= 0x01;
    EXPECT_FALSE(CheckYModemFrame(block.data(), 128)) << "byte " << spoilt;
  }
}

// Rows that leave out time and mode expect both to be reported as unknown.
struct HeaderCase {
  const char* label;
  Bytes field;
  std::string name;
  std::int32_t size;
  std::int64_t time = YMODEM_TIME_UNKNOWN;
  std::int32_t mode = YMODEM_MODE_UNKNOWN;
};

TEST(YModemHeader, ParsesNameAndSize) {
  // The second argument is all the text after the name: size, time, mode and further fields,
  // parted by blanks.
  auto field = [](const std::string& name, const std::string& size) {
    Bytes b = Text(name);
    b.push_back(0);
    Bytes s = Text(size);
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return b;
  };
  // Size is decimal, time and mode are octal, hence the octal literals. A number that touches the
  // last data byte may have lost digits and counts as unknown: 123 name bytes, a zero and "5000"
  // fill exactly 128. With 122 the blank after "5000" still fits and proves the size complete.
  // With 120 the field ends in "12", so the time is dropped but the size is kept.
  std::vector<HeaderCase> cases = {
      {"directory part dropped, time and mode", field("DIR\\SUB\\X.DAT", "300 14234567 100644"),
       "X.DAT", 300, 014234567, 0100644},
      {"further fields ignored", field("X", "7 1 644 0 3 9000"), "X", 7, 1, 0644},
      {"time without mode", field("X", "7 17"), "X", 7, 017},
      {"time that is not octal", field("X", "7 189"), "X", 7},
      {"slash and colon", field("a/b:c.txt", "12"), "c.txt", 12},
      {"empty size is unknown", field("A", ""), "A", YMODEM_SIZE_UNKNOWN},
      {"size starting with a letter is unknown", field("A", "x12"), "A", YMODEM_SIZE_UNKNOWN},
      {"letters only", field("A", "abc"), "A", YMODEM_SIZE_UNKNOWN},
      {"hexadecimal is unknown", field("A", "0x10"), "A", YMODEM_SIZE_UNKNOWN},
      {"digits then letters are unknown", field("A", "12ab"), "A", YMODEM_SIZE_UNKNOWN},
      {"leading blanks and plus", field("A", "  +77"), "A", 77},
      {"negative size is unknown", field("A", "-5"), "A", YMODEM_SIZE_UNKNOWN},
      {"minus zero", field("A", "-0"), "A", 0},
      {"largest size", field("A", "2147483647"), "A", 2147483647},
      {"too large is unknown", field("A", "2147483648"), "A", YMODEM_SIZE_UNKNOWN},
      {"absurd digits are unknown", field("A", "99999999999999999999999"), "A",
       YMODEM_SIZE_UNKNOWN},
      {"name without terminator", Bytes(128, 'N'), std::string(128, 'N'), YMODEM_SIZE_UNKNOWN},
      {"name of 121", field(std::string(121, 'L'), "5000"), std::string(121, 'L'), 5000},
      {"name of 122", field(std::string(122, 'L'), "5000 1"), std::string(122, 'L'), 5000},
      {"size cut by the end of the field", field(std::string(124, 'L'), "5000"),
       std::string(124, 'L'), YMODEM_SIZE_UNKNOWN},
      {"size up to the last byte may be cut", field(std::string(123, 'L'), "5000"),
       std::string(123, 'L'), YMODEM_SIZE_UNKNOWN},
      {"time cut by the end of the field", field(std::string(120, 'L'), "5000 12 644"),
       std::string(120, 'L'), 5000},
  };
  for (const HeaderCase& c : cases) {
    const Bytes block = MakeBlock(YMODEM_SOH, 0, 0xFF, c.field);
    ASSERT_TRUE(CheckYModemFrame(block.data(), 128)) << c.label;
    EXPECT_FALSE(IsYModemEndOfBatch(block.data())) << c.label;
    // The length passed is that of the data field, not of the whole block.
    const CYModemHeader header = ParseYModemHeader(block.data(), 128);
    EXPECT_EQ(header.name, c.name) << c.label;
    EXPECT_EQ(header.size, c.size) << c.label;
    EXPECT_EQ(header.time, c.time) << c.label;
    EXPECT_EQ(header.mode, c.mode) << c.label;
  }
}

// Block 0 sent with 1024 data bytes, as senders do for long names: every field is read up to the
// end of the data field.
TEST(YModemHeader, LongBlockZeroCarriesLongNames) {
  // Names of 126 and 127 would fit a 128-byte field but leave no room for the size text. The
  // longest case needs 1000 + 1 + 13 = 1014 of the 1024 bytes.
  for (std::size_t length : {126u, 127u, 200u, 1000u}) {
    Bytes field = Text(std::string(length, 'n'));
    field.push_back(0);
    Bytes size = Text("5000 0 100600");
    field.insert(field.end(), size.begin(), size.end());
    const Bytes block = MakeBlock(YMODEM_STX, 0, 0xFF, field);
    ASSERT_TRUE(CheckYModemFrame(block.data(), 1024)) << length;
    const CYModemHeader header = ParseYModemHeader(block.data(), 1024);
    EXPECT_EQ(header.name, std::string(length, 'n'));
    EXPECT_EQ(header.size, 5000) << length;
    EXPECT_EQ(header.mode, 0100600) << length;
  }
}

TEST(YModemBlocks, HeaderBlockCarriesTimeAndModeInOctal) {
  CByteBuffer frame;
  CYModemHeader header;
  header.name = "M.BIN";
  header.size = 10;
  // Octal literals, so the digits here are the very ones expected in the block, while the size is
  // written in decimal.
  header.time = 01234567;
  header.mode = 0100644;
  BuildYModemHeaderFrame(frame, header);
  Bytes block = FrameBytes(frame);
  Bytes expected = Text("M.BIN");
  expected.push_back(0);
  Bytes size = Text("10 1234567 100644");
  expected.insert(expected.end(), size.begin(), size.end());
  expected.push_back(0);
  EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 3 + expected.size()), expected);
}

// Block 0 takes 128 data bytes while name and fields fit them, else 1024 (STX); time and mode
// go only where they still fit; a name that does not fit even 1024 bytes does not fit at all.
TEST(YModemBlocks, HeaderBlockGrowsToOneKiBForLongNames) {
  // The limits count the zero after the name and one after the fields. 107 + 1 + 19 + 1 = 128
  // still fits the short block, and 1003 gives exactly 1024 in the long one. From 1004 on, only
  // the size is kept, up to 1018 + 1 + 4 + 1 = 1024; 1019 is one byte too many.
  struct CCase {
    std::size_t nameLength;
    std::size_t frameLength;  // 0: does not fit
    bool withTimeAndMode;
  };
  // "5000 1234567 100644": 19 bytes; "5000": 4.
  const CCase cases[] = {
      {12, 133, true},     {107, 133, true},    {108, 1029, true}, {1003, 1029, true},
      {1004, 1029, false}, {1018, 1029, false}, {1019, 0, false},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.nameLength);
    CYModemHeader header;
    header.name = std::string(c.nameLength, 'n');
    header.size = 5000;
    header.time = 01234567;
    header.mode = 0100644;
    ASSERT_EQ(YModemHeaderFits(header), c.frameLength != 0);
    // A header that does not fit is never handed to the builder; YModemHeaderFits is asked first.
    if (c.frameLength == 0) continue;
    CByteBuffer frame;
    BuildYModemHeaderFrame(frame, header);
    const Bytes block = FrameBytes(frame);
    ASSERT_EQ(block.size(), c.frameLength);
    const std::int32_t n = static_cast<std::int32_t>(c.frameLength) - 5;
    EXPECT_EQ(block[0], n == 128 ? YMODEM_SOH : YMODEM_STX);
    EXPECT_TRUE(CheckYModemFrame(block.data(), n));
    const CYModemHeader parsed = ParseYModemHeader(block.data(), n);
    EXPECT_EQ(parsed.name, header.name);
    EXPECT_EQ(parsed.size, 5000);
    EXPECT_EQ(parsed.mode, c.withTimeAndMode ? 0100644 : YMODEM_MODE_UNKNOWN);
  }
}

TEST(YModemHeader, EmptyNameIsTheEndOfTheBatch) {
  // The empty name alone marks the end. The block is otherwise a good block 0 and passes the
  // ordinary check.
  const Bytes block = MakeBlock(YMODEM_SOH, 0, 0xFF, {});
  EXPECT_TRUE(IsYModemEndOfBatch(block.data()));
  EXPECT_TRUE(CheckYModemFrame(block.data(), 128));
}

TEST(YModemNames, SendNameIsTheLastComponent) {
  EXPECT_EQ(YModemSendName("C:\\data\\A.TXT"), "A.TXT");
  EXPECT_EQ(YModemSendName("/tmp/x/B.DAT"), "B.DAT");
  EXPECT_EQ(YModemSendName("PLAIN.TXT"), "PLAIN.TXT");
  // Backslash, slash and colon each end a directory or drive part, whatever the platform. A name
  // that ends in a separator reduces to nothing, so callers must expect an empty result.
  EXPECT_EQ(YModemReduceName("SUB\\A.TXT"), "A.TXT");
  EXPECT_EQ(YModemReduceName("C:A.TXT"), "A.TXT");
  EXPECT_EQ(YModemReduceName("dir/"), "");
}

}  // namespace
}  // namespace pelmora
