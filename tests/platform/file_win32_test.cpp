// The Windows file layer as other programs meet it: names outside the ANSI code page (paths are
// UTF-8 inside, UTF-16 to the system), and the sharing of files being sent or received with
// handles that other programs hold.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file.h"
#include "platform/text.h"

namespace pelmora::platform {
namespace {

// "zażółć-日": a Polish name (in code page 1250) with a character no ANSI code page of Europe has.
const std::string MIXED_NAME = "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87-\xE6\x97\xA5";
const std::wstring MIXED_WIDE = L"za\u017C\u00F3\u0142\u0107-\u65E5";

std::string Utf8(const std::wstring& wide) {
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

bool IsValidUtf8(const std::string& text) {
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Another program's handle on a file, closed with the test.
class CForeignHandle {
 public:
  CForeignHandle(const std::wstring& path, DWORD access, DWORD share)
      : handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~CForeignHandle() {
    if (IsOpen()) CloseHandle(handle);
  }
  CForeignHandle(const CForeignHandle&) = delete;
  CForeignHandle& operator=(const CForeignHandle&) = delete;
  bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }
  std::string ReadAll() const {
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) return "<read failed>";
    return std::string(buffer, got);
  }

 private:
  HANDLE handle;
};

// A fresh directory under the temporary folder whose own name is outside the code page.
class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    directory = std::wstring(temp) + L"pelmora-" + MIXED_WIDE + L"-" +
                std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  }
  void TearDown() override {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = directory + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((directory + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(directory.c_str());
  }
  std::wstring WideOf(const std::wstring& name) const { return directory + L"\\" + name; }
  std::string PathOf(const std::wstring& name) const { return Utf8(WideOf(name)); }
  void WriteWith(const std::wstring& name, const std::string& content) const {
    CFile file;
    ASSERT_TRUE(file.CreateForWriting(PathOf(name)));
    file.Write(content.data(), static_cast<int>(content.size()));
    file.Finish();
  }

  std::wstring directory;
};

TEST_F(Win32FileTest, NamesOutsideTheCodePageKeepEveryCharacter) {
  const std::wstring name = MIXED_WIDE + L".txt";
  WriteWith(name, "content");
  // The system sees the file under its own name, not under question marks.
  EXPECT_NE(GetFileAttributesW(WideOf(name).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(NameExists(PathOf(name)));
  EXPECT_FALSE(NameExists(PathOf(L"za?\u00F3\u0142\u0107-?.txt")));

  CFile reader;
  ASSERT_TRUE(reader.OpenForReading(PathOf(name)));
  char buffer[16] = {};
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "content");
  reader.Close();

  std::error_code error;
  EXPECT_EQ(std::filesystem::file_size(FileSystemPath(PathOf(name)), error), 7u);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(SetModifiedTime(PathOf(name), 1700000000));
  EXPECT_EQ(GetModifiedTime(PathOf(name)), 1700000000);

  const std::wstring renamed = L"\u65E5\u672C-" + MIXED_WIDE + L".bin";
  ASSERT_TRUE(RenameNoReplace(PathOf(name), PathOf(renamed)));
  EXPECT_NE(GetFileAttributesW(WideOf(renamed).c_str()), INVALID_FILE_ATTRIBUTES);
  WriteWith(name, "second");
  EXPECT_FALSE(RenameNoReplace(PathOf(name), PathOf(renamed)));
  EXPECT_TRUE(RenameReplace(PathOf(name), PathOf(renamed)));
  EXPECT_TRUE(RemoveFile(PathOf(renamed)));
  EXPECT_FALSE(NameExists(PathOf(renamed)));

  // A failure names the path as it was given, and the system's text is UTF-8 too.
  EXPECT_FALSE(reader.OpenForReading(PathOf(name)));
  EXPECT_EQ(reader.LastFailure().path, PathOf(name));
  EXPECT_EQ(reader.LastFailure().osError, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(IsValidUtf8(OsErrorText(ERROR_FILE_NOT_FOUND)));
  // A path that is no UTF-8 names no file (not one with its bad bytes replaced).
  EXPECT_FALSE(reader.OpenForReading(PathOf(L"x") + "\xFF"));
  EXPECT_EQ(reader.LastFailure().osError, ERROR_INVALID_NAME);
  EXPECT_FALSE(reader.CreateForWriting(PathOf(L"y") + "\xC5"));
  EXPECT_EQ(reader.LastFailure().osError, ERROR_INVALID_NAME);
  EXPECT_FALSE(OsErrorText(ERROR_FILE_NOT_FOUND).empty());
}

TEST_F(Win32FileTest, AFileOthersReadCanBeSentAndReadWhileSent) {
  WriteWith(L"held.bin", "held bytes");
  CForeignHandle early(WideOf(L"held.bin"), GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(early.IsOpen());
  CFile sending;
  ASSERT_TRUE(sending.OpenForReading(PathOf(L"held.bin"))) << "another reader holds it";
  CForeignHandle late(WideOf(L"held.bin"), GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(late.IsOpen()) << "a reader while it is sent";
  EXPECT_EQ(late.ReadAll(), "held bytes");
  // Nobody writes it while it is being sent.
  CForeignHandle writer(WideOf(L"held.bin"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_FALSE(writer.IsOpen());
}

TEST_F(Win32FileTest, AFileBeingWrittenByAnotherIsNotSent) {
  WriteWith(L"busy.bin", "half");
  CForeignHandle writer(WideOf(L"busy.bin"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer.IsOpen());
  CFile sending;
  EXPECT_FALSE(sending.OpenForReading(PathOf(L"busy.bin")));
  EXPECT_EQ(sending.LastFailure().osError, ERROR_SHARING_VIOLATION);
}

TEST_F(Win32FileTest, AFileBeingReceivedCanBeReadMeanwhile) {
  CFile receiving;
  ASSERT_TRUE(receiving.CreateForWriting(PathOf(L"incoming.bin")));
  receiving.Write("first", 5);
  // A reader must let the writer go on writing (FILE_SHARE_WRITE); it sees what has arrived.
  CForeignHandle reader(WideOf(L"incoming.bin"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.IsOpen());
  EXPECT_EQ(reader.ReadAll(), "first");
  // A second writer is refused.
  CForeignHandle writer(WideOf(L"incoming.bin"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_FALSE(writer.IsOpen());
  receiving.Write(" second", 7);
  receiving.Finish();
  EXPECT_EQ(reader.ReadAll(), " second");
}

// What the protocols carry on the line stays 8-bit text in the ANSI code page (1250 here).
TEST(LineTextTest, NamesGoToTheLineInTheCodePageOrNotAtAll) {
  if (GetACP() != 1250) GTEST_SKIP() << "the ANSI code page is not 1250";
  std::string line;
  EXPECT_TRUE(LineTextFromUtf8("za\xC5\xBBolc.txt", line));  // "zaŻolc.txt"
  EXPECT_EQ(line, "za\xAFolc.txt");
  EXPECT_EQ(Utf8FromLineText(line), "za\xC5\xBBolc.txt");
  EXPECT_TRUE(LineTextFromUtf8("", line));
  EXPECT_EQ(line, "");
  EXPECT_TRUE(LineTextFromUtf8("what?.txt", line));  // a question mark of its own is no loss
  EXPECT_EQ(line, "what?.txt");
  EXPECT_FALSE(LineTextFromUtf8(MIXED_NAME, line));  // the CJK character has no form in 1250
  EXPECT_EQ(line, "");
  EXPECT_FALSE(LineTextFromUtf8("bad\xFF", line));  // no UTF-8 at all
}

}  // namespace
}  // namespace pelmora::platform
