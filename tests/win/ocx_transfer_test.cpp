// Transfers from the host's side over a real COM port (a pseudo-terminal that Wine maps to
// COMn). Run by run_ocx_transfer_test.sh, which sets up the line and the native peer and
// passes them in the environment:
//   PELMORA_TEST_SEND_PORT   port number whose far end is `pelmora receive --protocol ymodem`
//   PELMORA_TEST_SEND_FILE   the file to send (Windows path)
//   PELMORA_TEST_SILENT_PORT port number whose far end never answers
//   PELMORA_TEST_BAUD_INDEX  BaudRate index of the line
#include <string>
#include <vector>

#include "tests/win/ocx_dib.h"
#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

constexpr DISPID ON_END_SEND_TRANSMISSION = 3;
constexpr DISPID ON_ERROR_TRANSMISSION = 4;
constexpr long TRANSFER_YMODEM = 6201;
constexpr long ABORTED = 50;
constexpr long BUSY = 46;

constexpr std::uint32_t BLUE = 0x00FF0000;

// The control's face as IViewObject2::Draw paints it into a 200 x 20 bitmap: the width of its
// blue bar along the middle row.
int DrawnBarWidth(IUnknown* control, CDib& dib) {
  CRef<IViewObject2> view;
  if (control->QueryInterface(IID_IViewObject2, view.ReceiveVoid()) != S_OK) return -1;
  RECTL bounds{0, 0, dib.Width(), dib.Height()};
  if (view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dib.Dc(), &bounds, nullptr,
                 nullptr, 0) != S_OK) {
    return -1;
  }
  return dib.CountInMiddleRow(BLUE);
}

class TransferTest : public COcxTest {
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
    const std::wstring baud = Environment(L"PELMORA_TEST_BAUD_INDEX");
    if (!baud.empty()) {
      ASSERT_EQ(Bound().Put(L"BaudRate", std::stol(baud)).hr, S_OK);
    }
  }
  void TearDown() override {
    if (point && cookie) point->Unadvise(cookie);
    point.Reset();
    if (sink) sink->Release();
    COcxTest::TearDown();
  }
  CLateBound Bound() const { return CLateBound(control.Get()); }

  long Begin(const std::wstring& path) {
    BSTR text = SysAllocString(path.c_str());
    const CCallResult started =
        Bound().Call(L"BeginSendFile", {TextArg(text), LongArg(TRANSFER_YMODEM)});
    SysFreeString(text);
    EXPECT_EQ(started.hr, S_OK);
    return started.number;
  }

  CRef<IConnectionPoint> point;
  CEventSink* sink = nullptr;
  DWORD cookie = 0;
};

TEST_F(TransferTest, YModemSendReachesTheNativeReceiver) {
  const std::wstring port = Environment(L"PELMORA_TEST_SEND_PORT");
  const std::wstring file = Environment(L"PELMORA_TEST_SEND_FILE");
  if (port.empty() || file.empty()) GTEST_SKIP() << "run by run_ocx_transfer_test.sh";
  ASSERT_EQ(Bound().Put(L"PortNumber", std::stol(port)).hr, S_OK);
  ASSERT_EQ(Bound().Put(L"TransmissionName", L"BEFORE").hr, S_OK);
  BSTR queued = SysAllocString(L"C:\\queued.bin");
  ASSERT_EQ(Bound().Call(L"AddYModemFile", {TextArg(queued)}).number, 0);

  ASSERT_EQ(Begin(file), 0);
  // While the transfer runs: a second request is refused, the texts read empty and are not
  // written, the list is out of reach.
  EXPECT_EQ(Begin(file), BUSY);
  EXPECT_EQ(Bound().Put(L"TransmissionName", L"DURING").hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), L"");
  EXPECT_EQ(Bound().Call(L"AddYModemFile", {TextArg(queued)}).number, -1);
  EXPECT_EQ(Bound().Call(L"GetCountYModemFiles").number, 0);
  SysFreeString(queued);

  // Mid-transfer the bar is partly filled; its picture stays in the build tree.
  CDib face(200, 20);
  int barWidth = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        barWidth = DrawnBarWidth(control.Get(), face);
        return barWidth > 60 && barWidth < 180;
      },
      std::chrono::seconds(60)))
      << "the bar never showed a transfer under way (last width " << barWidth << ")";
  EXPECT_TRUE(SavePng(face.Image(), ScreenshotPath(L"ocx_mid_transfer.png")));

  ASSERT_TRUE(PumpUntil([&] { return !sink->events.empty(); }, std::chrono::seconds(180)))
      << "no completion event";
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].id, ON_END_SEND_TRANSMISSION);
  EXPECT_EQ(sink->events[0].arguments, std::vector<long>{TRANSFER_YMODEM});
  EXPECT_EQ(sink->events[0].thread, GetCurrentThreadId());
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), L"BEFORE");
  EXPECT_EQ(Bound().Call(L"GetCountYModemFiles").number, 1);
}

TEST_F(TransferTest, BreakTransmissionEndsWithAborted) {
  const std::wstring port = Environment(L"PELMORA_TEST_SILENT_PORT");
  const std::wstring file = Environment(L"PELMORA_TEST_SEND_FILE");
  if (port.empty() || file.empty()) GTEST_SKIP() << "run by run_ocx_transfer_test.sh";
  ASSERT_EQ(Bound().Put(L"PortNumber", std::stol(port)).hr, S_OK);
  ASSERT_EQ(Begin(file), 0);
  // The sender waits for a receiver that never asks; let it get there.
  PumpUntil([&] { return !sink->events.empty(); }, std::chrono::milliseconds(1500));
  ASSERT_TRUE(sink->events.empty())
      << "the transfer ended by itself with event " << sink->events[0].id << "("
      << sink->events[0].arguments[0] << "): is the port silent?";
  EXPECT_EQ(Bound().Call(L"BreakTransmission").hr, S_OK);
  ASSERT_TRUE(PumpUntil([&] { return !sink->events.empty(); }, std::chrono::seconds(30)));
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].id, ON_ERROR_TRANSMISSION);
  EXPECT_EQ(sink->events[0].arguments, std::vector<long>{ABORTED});
  EXPECT_EQ(sink->events[0].thread, GetCurrentThreadId());
}

}  // namespace
}  // namespace pelmora::testing
