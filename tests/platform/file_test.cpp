#include "platform/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelmora::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    directory = fs::temp_directory_path() /
                ("pelmora-file-" + std::string(info->name()) + "-" + std::to_string(++counter));
    fs::remove_all(directory);
    fs::create_directories(directory);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  std::string PathOf(const std::string& name) const { return (directory / name).string(); }
  void WriteRaw(const std::string& name, const std::string& content) const {
    std::ofstream out(directory / name, std::ios::binary);
    out << content;
  }
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(directory / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path directory;
};

TEST_F(FileTest, CreateForWritingReplacesTheContent) {
  WriteRaw("out.bin", "a much longer old content");
  CFile file;
  ASSERT_TRUE(file.CreateForWriting(PathOf("out.bin")));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetLength(), 0);
  const std::string data("ab\0cd", 5);
  file.Write(data.data(), static_cast<int>(data.size()));
  file.Flush();
  EXPECT_EQ(file.GetLength(), 5);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadRaw("out.bin"), data);
}

TEST_F(FileTest, CreateForWritingMakesANewFile) {
  CFile file;
  ASSERT_TRUE(file.CreateForWriting(PathOf("new.bin")));
  file.Write("xyz", 3);
  file.Close();
  EXPECT_EQ(ReadRaw("new.bin"), "xyz");
}

TEST_F(FileTest, ReadReturnsAShortCountOnlyAtTheEnd) {
  WriteRaw("in.bin", "0123456789");
  CFile file;
  ASSERT_TRUE(file.OpenForReading(PathOf("in.bin")));
  EXPECT_EQ(file.GetLength(), 10);
  char buffer[4];
  EXPECT_EQ(file.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file.Read(buffer, 4), 4);
  EXPECT_EQ(file.Read(buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(file.Read(buffer, 4), 0);
  EXPECT_EQ(file.Read(buffer, 0), 0);
  file.Seek(7);
  EXPECT_EQ(file.Read(buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  file.SeekToBegin();
  EXPECT_EQ(file.Read(buffer, 1), 1);
  EXPECT_EQ(buffer[0], '0');
}

TEST_F(FileTest, AnOpenFileIsSharedWithNobody) {
  WriteRaw("busy.bin", "keep me");
  CFile first;
  ASSERT_TRUE(first.OpenForReading(PathOf("busy.bin")));
  CFile second;
  EXPECT_FALSE(second.OpenForReading(PathOf("busy.bin")));
  EXPECT_FALSE(second.CreateForWriting(PathOf("busy.bin")));
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_EQ(ReadRaw("busy.bin"), "keep me");  // the refused create emptied nothing
  EXPECT_TRUE(second.OpenForReading(PathOf("busy.bin")));

  CFile writer;
  ASSERT_TRUE(writer.CreateForWriting(PathOf("written.bin")));
  CFile reader;
  EXPECT_FALSE(reader.OpenForReading(PathOf("written.bin")));
  writer.Close();
  EXPECT_TRUE(reader.OpenForReading(PathOf("written.bin")));
}

TEST_F(FileTest, OpeningWhatIsNoFileFails) {
  CFile file;
  EXPECT_FALSE(file.OpenForReading(PathOf("missing.bin")));
  EXPECT_FALSE(file.OpenForReading(directory.string()));
  EXPECT_FALSE(file.CreateForWriting(directory.string()));
  EXPECT_FALSE(file.CreateForWriting(PathOf("no-such-dir/out.bin")));
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(FileTest, MisusedFilesThrowFileError) {
  char buffer[4];
  CFile closed;
  EXPECT_THROW(closed.Read(buffer, 4), FileError);
  EXPECT_THROW(closed.Write("x", 1), FileError);
  EXPECT_THROW(closed.Seek(0), FileError);
  EXPECT_EQ(closed.GetLength(), 0);
  closed.Close();  // harmless
  closed.Flush();  // harmless

  CFile writer;
  ASSERT_TRUE(writer.CreateForWriting(PathOf("w.bin")));
  EXPECT_THROW(writer.Read(buffer, 4), FileError);
  EXPECT_THROW(writer.Seek(-1), FileError);

  WriteRaw("r.bin", "data");
  CFile reader;
  ASSERT_TRUE(reader.OpenForReading(PathOf("r.bin")));
  EXPECT_THROW(reader.Write("x", 1), FileError);
  reader.Close();
  EXPECT_THROW(reader.Read(buffer, 4), FileError);
}

TEST_F(FileTest, ReopeningClosesTheFormerFile) {
  WriteRaw("a.bin", "a");
  WriteRaw("b.bin", "b");
  CFile file;
  ASSERT_TRUE(file.OpenForReading(PathOf("a.bin")));
  ASSERT_TRUE(file.OpenForReading(PathOf("b.bin")));
  CFile other;
  EXPECT_TRUE(other.OpenForReading(PathOf("a.bin")));
}

struct JoinCase {
  const char* directory;
  const char* name;
  const char* joined;
};

#ifdef _WIN32
const JoinCase JOIN_CASES[] = {
    {"C:\\in", "a.txt", "C:\\in\\a.txt"},
    {"C:\\in\\", "a.txt", "C:\\in\\a.txt"},
    {"C:/in/", "a.txt", "C:/in/a.txt"},
    {"in", "a.txt", "in\\a.txt"},
    {"", "a.txt", "a.txt"},
};
#else
const JoinCase JOIN_CASES[] = {
    {"/tmp/in", "a.txt", "/tmp/in/a.txt"},
    {"/tmp/in/", "a.txt", "/tmp/in/a.txt"},
    {"/", "a.txt", "/a.txt"},
    {"in", "a.txt", "in/a.txt"},
    {"in\\", "a.txt", "in\\/a.txt"},
    {"", "a.txt", "a.txt"},
};
#endif

TEST(JoinPath, JoinsWithThePlatformSeparator) {
  for (const JoinCase& c : JOIN_CASES) {
    EXPECT_EQ(JoinPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  }
}

}  // namespace
}  // namespace pelmora::platform
