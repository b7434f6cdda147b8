// Names outside the ANSI code page and files that other programs hold, as a host meets them:
// the texts cross the automation boundary whole, and transfers work on such paths and beside
// other readers. The line suites run under run_with_cli_peer.sh, which puts the native CLI at
// the far end of COM1 (PELMORA_TEST_PEER says whether it receives or sends).
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

constexpr DISPID ON_END_REC_TRANSMISSION = 2;
constexpr DISPID ON_END_SEND_TRANSMISSION = 3;
constexpr long TRANSFER_YMODEM = 6201;

// "zażółć-日本": Polish letters (code page 1250 has them) and two that no European code page has.
const std::wstring MIXED = L"za\u017C\u00F3\u0142\u0107-\u65E5\u672C";

class CBstrArg {
 public:
  explicit CBstrArg(const std::wstring& text)
      : text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~CBstrArg() { SysFreeString(text); }
  CBstrArg(const CBstrArg&) = delete;
  CBstrArg& operator=(const CBstrArg&) = delete;
  VARIANT Arg() const { return TextArg(text); }

 private:
  BSTR text;
};

class FileNamesTest : public COcxTest {
 protected:
  CLateBound Bound() const { return CLateBound(control.Get()); }
};

TEST_F(FileNamesTest, NamesAndPathsKeepEveryCharacter) {
  const std::wstring name = MIXED + L".txt";
  EXPECT_EQ(Bound().Put(L"TransmissionName", name).hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), name);

  const std::wstring path = L"C:\\dane-" + MIXED + L"\\" + name;
  const CBstrArg queued(path);
  ASSERT_EQ(Bound().Call(L"AddYModemFile", {queued.Arg()}).number, 0);
  EXPECT_EQ(Bound().Call(L"GetYModemFile", {LongArg(0)}).text, path);
}

// BHTBuffer is data that crosses the line as 8-bit bytes: it stays text of the code page.
TEST_F(FileNamesTest, TheBhtBufferStaysCodePageText) {
  if (GetACP() != 1250) GTEST_SKIP() << "the ANSI code page is not 1250";
  const std::wstring polish = L"Za\u017C\u00F3\u0142\u0107,1\r\n";
  EXPECT_EQ(Bound().Put(L"BHTBuffer", polish).hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"BHTBuffer"), polish);
}

// A name the code page holds is stored as before (its 8-bit text); one it cannot hold is
// stored whole all the same. Both come back from a stream and from a property bag.
TEST_F(FileNamesTest, PersistedNamesComeBackWhole) {
  const std::wstring names[] = {L"Za\u017C\u00F3\u0142\u0107", MIXED};
  for (const std::wstring& name : names) {
    ASSERT_EQ(Bound().Put(L"TransmissionName", name).hr, S_OK);
    CRef<IPersistStreamInit> persist;
    ASSERT_EQ(control->QueryInterface(IID_IPersistStreamInit, persist.ReceiveVoid()), S_OK);
    CRef<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
    ASSERT_EQ(persist->Save(stream.Get(), TRUE), S_OK);
    LARGE_INTEGER start{};
    ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    if (name == names[0] && GetACP() == 1250) {
      // The layout of before: kind 2, the name's 1250 bytes.
      std::string saved(256, '\0');
      ULONG got = 0;
      ASSERT_EQ(stream->Read(saved.data(), static_cast<ULONG>(saved.size()), &got), S_OK);
      saved.resize(got);
      const std::string entry =
          std::string("\x02\x10TransmissionName\x06\0\0\0", 22) + "Za\xBF\xF3\xB3\xE6";
      EXPECT_NE(saved.find(entry), std::string::npos) << "the name in code page 1250";
      ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    }

    CRef<IDispatch> other;
    ASSERT_EQ(CreateControl(other.Receive()), S_OK);
    CRef<IPersistStreamInit> loader;
    ASSERT_EQ(other->QueryInterface(IID_IPersistStreamInit, loader.ReceiveVoid()), S_OK);
    ASSERT_EQ(loader->Load(stream.Get()), S_OK);
    EXPECT_EQ(CLateBound(other.Get()).GetText(L"TransmissionName"), name) << "stream";

    CMemoryBag* bag = new CMemoryBag;
    CRef<IPersistPropertyBag> bagSaver;
    ASSERT_EQ(control->QueryInterface(IID_IPersistPropertyBag, bagSaver.ReceiveVoid()), S_OK);
    EXPECT_EQ(bagSaver->Save(bag, TRUE, TRUE), S_OK);
    CRef<IDispatch> third;
    ASSERT_EQ(CreateControl(third.Receive()), S_OK);
    CRef<IPersistPropertyBag> bagLoader;
    ASSERT_EQ(third->QueryInterface(IID_IPersistPropertyBag, bagLoader.ReceiveVoid()), S_OK);
    EXPECT_EQ(bagLoader->Load(bag, nullptr), S_OK);
    EXPECT_EQ(CLateBound(third.Get()).GetText(L"TransmissionName"), name) << "bag";
    bag->Release();
  }
}

// Another program's handle on a file.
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

 private:
  HANDLE handle;
};

class FileLineTest : public COcxTest {
 protected:
  void SetUp() override {
    COcxTest::SetUp();
    if (HasFailure()) return;
    const IID eventIid = DefaultSourceIid(control.Get());
    CRef<IConnectionPointContainer> container;
    ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(container->FindConnectionPoint(eventIid, point.Receive()), S_OK);
    sink = new CEventSink(eventIid);
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    work = Environment(L"PELMORA_TEST_DIR");
    const std::wstring port = Environment(L"PELMORA_TEST_PORT");
    const std::wstring baud = Environment(L"PELMORA_TEST_BAUD_INDEX");
    if (port.empty() || baud.empty()) return;
    ASSERT_EQ(Bound().Put(L"PortNumber", std::stol(port)).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"BaudRate", std::stol(baud)).hr, S_OK);
  }
  void TearDown() override {
    if (point && cookie) point->Unadvise(cookie);
    point.Reset();
    if (sink) sink->Release();
    COcxTest::TearDown();
  }
  CLateBound Bound() const { return CLateBound(control.Get()); }
  bool PeerIs(const wchar_t* mode) const { return Environment(L"PELMORA_TEST_PEER") == mode; }
  // The one event of the transfer, after a moment in which no second one came.
  void ExpectOneEvent(DISPID id) {
    ASSERT_TRUE(PumpUntil([&] { return !sink->events.empty(); }, std::chrono::seconds(120)))
        << "no completion event";
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].id, id) << "argument " << sink->events[0].arguments[0];
    EXPECT_EQ(sink->events[0].arguments, std::vector<long>{TRANSFER_YMODEM});
  }
  // Pumps for a moment; the transfer must still be running.
  void PumpWhileRunning(std::chrono::milliseconds time) {
    PumpUntil([&] { return !sink->events.empty(); }, time);
    ASSERT_TRUE(sink->events.empty()) << "the transfer ended early, event " << sink->events[0].id
                                      << "(" << sink->events[0].arguments[0] << ")";
  }

  CRef<IConnectionPoint> point;
  CEventSink* sink = nullptr;
  DWORD cookie = 0;
  std::wstring work;
};

// The file lies in a folder whose name the code page cannot write, another program has it open
// for reading before the send starts, and a third reader opens it while it is being sent.
TEST_F(FileLineTest, SendsAFileOthersReadFromAFolderOutsideTheCodePage) {
  if (work.empty() || !PeerIs(L"receive")) GTEST_SKIP() << "run by run_with_cli_peer.sh receive";
  const std::wstring folder = work + L"\\send\\wysy\u0142ka-" + MIXED;
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring path = folder + L"\\PELSEND.BIN";
  ASSERT_TRUE(CopyFileW(Environment(L"PELMORA_TEST_SEND_FILE").c_str(), path.c_str(), TRUE));

  const CForeignHandle before(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(before.IsOpen());
  const CBstrArg queued(path);
  ASSERT_EQ(Bound().Call(L"ClearYModemFiles").hr, S_OK);
  ASSERT_EQ(Bound().Call(L"AddYModemFile", {queued.Arg()}).number, 0);
  ASSERT_EQ(Bound().Call(L"GetYModemFile", {LongArg(0)}).text, path);
  const CBstrArg empty(L"");
  ASSERT_EQ(Bound().Call(L"BeginSendFile", {empty.Arg(), LongArg(TRANSFER_YMODEM)}).number, 0);
  PumpWhileRunning(std::chrono::milliseconds(1200));
  {
    const CForeignHandle during(path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_TRUE(during.IsOpen()) << "a reader while the file is sent, error " << GetLastError();
  }
  ExpectOneEvent(ON_END_SEND_TRANSMISSION);
}

// The receive goes into a folder whose name the code page cannot write; while the file arrives,
// another program can open it for reading.
TEST_F(FileLineTest, ReceivesIntoAFolderOutsideTheCodePageWhileOthersRead) {
  if (work.empty() || !PeerIs(L"send")) GTEST_SKIP() << "run by run_with_cli_peer.sh send";
  const std::wstring folder = work + L"\\odbi\u00F3r-" + MIXED;
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const CBstrArg target(folder);
  ASSERT_EQ(Bound().Call(L"BeginReceiveFile", {target.Arg(), LongArg(TRANSFER_YMODEM)}).number, 0);
  const std::wstring path = folder + L"\\PLIK.BIN";
  ASSERT_TRUE(PumpUntil([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; },
                        std::chrono::seconds(30)))
      << "the file never appeared";
  PumpWhileRunning(std::chrono::milliseconds(700));
  {
    // A reader of a file being written lets the writer go on (FILE_SHARE_WRITE).
    const CForeignHandle during(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_TRUE(during.IsOpen()) << "a reader while the file arrives, error " << GetLastError();
  }
  ExpectOneEvent(ON_END_REC_TRANSMISSION);
  EXPECT_EQ(Bound().Call(L"GetCountYModemFiles").number, 1);
  EXPECT_EQ(Bound().Call(L"GetYModemFile", {LongArg(0)}).text, path);
}

}  // namespace
}  // namespace pelmora::testing
