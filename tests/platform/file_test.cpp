/*
 * Checks the file layer on real files: opening, creating, reading and renaming, what a failed open
 * leaves behind, and the rules for paths. WriteRaw and ReadRaw use plain streams, so the content
 * before and after does not rest on the class under test. A create empties an existing file no
 * earlier than the first Write or Finish, so a Close before that abandons it. Failed opens return
 * false and keep their reason, while misuse of an object throws FileError. Windows and POSIX have
 * different expectations for sharing, separators and refused names.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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
    // The counter starts again with each process, so a run that was cut short can have left a
    // folder of the same name; it is removed before the new one is made.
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
  // A file that cannot be opened reads as an empty string as well, so comparing the result with ""
  // does not show by itself that the file exists.
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(directory / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path directory;
};

TEST_F(FileTest, CreateForWritingReplacesTheContentAtTheFirstWrite) {
  WriteRaw("out.bin", "a much longer old content");
  CFile file;
  // The old content is 25 bytes long and stays so until the first Write. The new data is shorter,
  // 5 bytes, so a length of 5 afterwards shows that the old tail is gone.
  ASSERT_TRUE(file.CreateForWriting(PathOf("out.bin")));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetLength(), 25) << "emptied before any data";
  const std::string data("ab\0cd", 5);
  file.Write(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(file.BytesWritten(), 5);
  file.Flush();
  EXPECT_EQ(file.GetLength(), 5);
  file.Finish();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadRaw("out.bin"), data);
}

// A receive that ends before its first byte leaves an existing file as it was; one that
// finishes without a byte leaves it empty (it received an empty file).
TEST_F(FileTest, ExistingFileOutlivesAnAbandonedCreate) {
  WriteRaw("keep.bin", "precious");
  CFile file;
  ASSERT_TRUE(file.CreateForWriting(PathOf("keep.bin")));
  file.Close();
  EXPECT_EQ(ReadRaw("keep.bin"), "precious");
  ASSERT_TRUE(file.CreateForWriting(PathOf("keep.bin")));
  file.Finish();
  EXPECT_EQ(ReadRaw("keep.bin"), "");
}

TEST_F(FileTest, NewOnlyRefusesAnExistingName) {
  WriteRaw("there.bin", "old");
  CFile file;
  EXPECT_FALSE(file.CreateForWriting(PathOf("there.bin"), CFile::ECreate::NEW_ONLY));
  EXPECT_EQ(ReadRaw("there.bin"), "old");
  ASSERT_TRUE(file.CreateForWriting(PathOf("fresh.bin"), CFile::ECreate::NEW_ONLY));
  file.Write("n", 1);
  file.Finish();
  EXPECT_EQ(ReadRaw("fresh.bin"), "n");
}

TEST_F(FileTest, RenamesReplaceOrKeepAsAsked) {
  WriteRaw("a", "A");
  WriteRaw("b", "B");
  // The refused rename leaves both names in place, which is why a can still be renamed to c next.
  // Replacing b with c then leaves the content A under b, and the B is gone.
  EXPECT_FALSE(RenameNoReplace(PathOf("a"), PathOf("b")));
  EXPECT_EQ(ReadRaw("b"), "B");
  EXPECT_TRUE(RenameNoReplace(PathOf("a"), PathOf("c")));
  EXPECT_FALSE(NameExists(PathOf("a")));
  EXPECT_EQ(ReadRaw("c"), "A");
  EXPECT_TRUE(RenameReplace(PathOf("c"), PathOf("b")));
  EXPECT_EQ(ReadRaw("b"), "A");
  EXPECT_TRUE(RemoveFile(PathOf("b")));
  EXPECT_FALSE(NameExists(PathOf("b")));
}

TEST_F(FileTest, CreateForWritingMakesANewFile) {
  CFile file;
  ASSERT_TRUE(file.CreateForWriting(PathOf("new.bin")));
  file.Write("xyz", 3);
  // Once bytes are written Close keeps them; Finish is not needed for the data to reach the file.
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
  // Ten bytes in fours come as 4, 4, 2 and then 0. The short read delivers two bytes, so the text
  // is built from the count and not from the size of the buffer.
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

// A file open for reading is shared with other readers on POSIX and with nobody on Windows;
// never with a writer. A file open for writing is shared with nobody.
TEST_F(FileTest, AnOpenFileIsSharedWithReadersAtMost) {
  WriteRaw("busy.bin", "keep me");
  CFile first;
  ASSERT_TRUE(first.OpenForReading(PathOf("busy.bin")));
  CFile second;
#ifdef _WIN32
  EXPECT_FALSE(second.OpenForReading(PathOf("busy.bin")));
#else
  EXPECT_TRUE(second.OpenForReading(PathOf("busy.bin")));
  char byte = 0;
  EXPECT_EQ(second.Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  second.Close();
#endif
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
  // POSIX lets a directory be opened for reading, so CFile has to refuse it itself.
  EXPECT_FALSE(file.OpenForReading(directory.string()));
  EXPECT_FALSE(file.CreateForWriting(directory.string()));
  EXPECT_FALSE(file.CreateForWriting(PathOf("no-such-dir/out.bin")));
  EXPECT_FALSE(file.IsOpen());
}

// Each refused open keeps what was asked, of which path and the system's reason, for the
// object and for the process; later failures count higher.
TEST_F(FileTest, AFailedOpenKeepsTheSystemsReason) {
#ifdef _WIN32
  constexpr int MISSING = 2;  // ERROR_FILE_NOT_FOUND; its text is in the user's language
#else
  constexpr int MISSING = ENOENT;
#endif
  struct CCase {
    const char* what;
    std::string path;
    bool forReading;
    const char* operation;
  };
  WriteRaw("busy.bin", "x");
  CFile holder;
  ASSERT_TRUE(holder.CreateForWriting(PathOf("busy.bin")));
  const CCase cases[] = {
      {"a missing file", PathOf("missing.bin"), true, "open"},
      {"a missing directory", PathOf("no-such-dir/out.bin"), false, "create"},
      {"a file held by another", PathOf("busy.bin"), true, "open"},
      {"a directory", directory.string(), false, "create"},
  };
  // The numbers count through the whole process and earlier tests may have left failures, so the
  // start is taken from the latest one rather than from zero.
  std::uint64_t before = LastFileFailure().sequence;
  for (const CCase& c : cases) {
    CFile file;
    EXPECT_FALSE(c.forReading ? file.OpenForReading(c.path) : file.CreateForWriting(c.path));
    const CFileFailure failure = file.LastFailure();
    EXPECT_EQ(failure.operation, c.operation) << c.what;
    EXPECT_EQ(failure.path, c.path) << c.what;
    EXPECT_NE(failure.osError, 0) << c.what;
    EXPECT_GT(failure.sequence, before) << c.what;
    EXPECT_EQ(LastFileFailure().sequence, failure.sequence) << c.what;
    EXPECT_FALSE(OsErrorText(failure.osError).empty()) << c.what;
    before = failure.sequence;
  }
  CFile file;
  EXPECT_FALSE(file.OpenForReading(PathOf("missing.bin")));
  EXPECT_EQ(file.LastFailure().osError, MISSING);
  const std::string text = OsErrorText(MISSING);
#ifndef _WIN32
  EXPECT_EQ(text, "No such file or directory");
#endif
  ASSERT_FALSE(text.empty());
  // Windows ends its message texts with a full stop and a line break. Both must be gone so that
  // the text fits into a longer line.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one line: " << text;
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_TRUE(file.CreateForWriting(PathOf("fine.bin")));
  // The record outlives later successes, so it says something about a call only when that call has
  // failed.
  EXPECT_EQ(file.LastFailure().path, PathOf("missing.bin")) << "a success clears nothing";
}

// The time of a received file: set to the second, on the file itself, and a refusal is
// reported with its reason instead of thrown.
TEST_F(FileTest, SetModifiedTimeSetsTheSecondGiven) {
  WriteRaw("dated.bin", "x");
  // The last value is above 2147483647, the most a signed 32-bit count holds, so the seconds must
  // stay 64-bit all the way.
  for (const std::int64_t seconds : {std::int64_t{1}, std::int64_t{1262347200},  // 2010-01-01
                                     std::int64_t{4102444800}}) {                // 2100-01-01
    ASSERT_TRUE(SetModifiedTime(PathOf("dated.bin"), seconds)) << seconds;
    EXPECT_EQ(GetModifiedTime(PathOf("dated.bin")), seconds);
  }
  EXPECT_EQ(ReadRaw("dated.bin"), "x");
  EXPECT_FALSE(SetModifiedTime(PathOf("missing.bin"), 1262347200));
  const CFileFailure failure = LastFileFailure();
  EXPECT_EQ(failure.operation, "set the time of");
  EXPECT_EQ(failure.path, PathOf("missing.bin"));
  EXPECT_NE(failure.osError, 0);
  EXPECT_EQ(GetModifiedTime(PathOf("missing.bin")), -1);
  EXPECT_FALSE(NameExists(PathOf("missing.bin"))) << "setting a time creates nothing";
}

TEST_F(FileTest, MisusedFilesThrowFileError) {
  char buffer[4];
  CFile closed;
  EXPECT_THROW(closed.Read(buffer, 4), FileError);
  EXPECT_THROW(closed.Write("x", 1), FileError);
  EXPECT_THROW(closed.Seek(0), FileError);
  // Length, Close and Flush are answered quietly on a closed file, where Read, Write and Seek
  // throw, so clean-up code need not ask first whether the file is open.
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
  // On Windows an open file is shared with nobody, so this open succeeds there only if the second
  // OpenForReading has let a.bin go.
  EXPECT_TRUE(other.OpenForReading(PathOf("a.bin")));
}

struct JoinCase {
  const char* directory;
  const char* name;
  const char* joined;
};

#ifdef _WIN32
// Both separators end a directory on Windows, so none is added after either. An empty directory
// gives the name alone; a separator in front would point at the root.
const JoinCase JOIN_CASES[] = {
    {"C:\\in", "a.txt", "C:\\in\\a.txt"},
    {"C:\\in\\", "a.txt", "C:\\in\\a.txt"},
    {"C:/in/", "a.txt", "C:/in/a.txt"},
    {"in", "a.txt", "in\\a.txt"},
    {"", "a.txt", "a.txt"},
};
#else
// On POSIX a backslash is an ordinary character of a name, so a directory that ends in one still
// gets its separator.
const JoinCase JOIN_CASES[] = {
    {"/tmp/in", "a.txt", "/tmp/in/a.txt"},
    {"/tmp/in/", "a.txt", "/tmp/in/a.txt"},
    {"/", "a.txt", "/a.txt"},
    {"in", "a.txt", "in/a.txt"},
    {"in\\", "a.txt", "in\\/a.txt"},
    {"", "a.txt", "a.txt"},
};
#endif

TEST(FileNames, WindowsDeviceNamesAndTrailingDotsAreRecognised) {
  // The part before the first dot decides, without regard to case or to spaces at its end:
  // NUL.tar.gz counts as NUL and "CON .txt" as CON. Names ending in a dot or a space are included
  // because Windows drops those characters.
  for (const char* name : {"CON", "con", "PRN", "AUX", "NUL", "nul.txt", "NUL.tar.gz", "COM1",
                           "com9.log", "LPT1", "lpt9", "CON .txt", "name.", "name ", "a.b."}) {
    EXPECT_TRUE(IsWindowsDeviceName(name)) << name;
  }
  // COM and LPT need exactly one digit from 1 to 9 behind them, so COM0, COM10, COMA and a bare
  // LPT are ordinary names.
  for (const char* name : {"CONSOLE", "COM0", "COM10", "LPT", "nul_", "file.txt", "AUXX.txt",
                           ".hidden", "a.b", "COMA"}) {
    EXPECT_FALSE(IsWindowsDeviceName(name)) << name;
  }
  EXPECT_FALSE(IsUsableWindowsPath("C:\\in\\NUL"));
  EXPECT_FALSE(IsUsableWindowsPath("C:\\in\\con.txt"));
  EXPECT_FALSE(IsUsableWindowsPath("C:\\AUX\\a.txt"));
  EXPECT_FALSE(IsUsableWindowsPath("\\\\.\\COM1"));
  EXPECT_FALSE(IsUsableWindowsPath("C:/in/trailing. "));
  EXPECT_TRUE(IsUsableWindowsPath("C:\\in\\a.txt"));
  EXPECT_TRUE(IsUsableWindowsPath("..\\in\\.\\a.txt"));
  EXPECT_TRUE(IsUsableWindowsPath("\\\\?\\C:\\in\\a.txt"));
  EXPECT_EQ(NamePart(JoinPath(JoinPath("d", "e"), "f.txt")), "f.txt");
  EXPECT_EQ(DirectoryPart(JoinPath("d", "f.txt")), JoinPath("d", ""));
  EXPECT_EQ(DirectoryPart("f.txt"), "");
}

#ifdef _WIN32
// Under Wine as on Windows, a file opened under a device name would be the device.
TEST_F(FileTest, ReservedWindowsNamesAreRefused) {
  for (const char* name : {"NUL", "con.txt", "COM1", "aux", "LPT1.dat", "trailing.", "space "}) {
    CFile file;
    EXPECT_FALSE(file.CreateForWriting(PathOf(name))) << name;
    EXPECT_FALSE(file.OpenForReading(PathOf(name))) << name;
  }
}
#endif

TEST(JoinPath, JoinsWithThePlatformSeparator) {
  for (const JoinCase& c : JOIN_CASES) {
    EXPECT_EQ(JoinPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  }
}

}  // namespace
}  // namespace pelmora::platform
