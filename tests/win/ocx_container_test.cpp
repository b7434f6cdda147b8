// The control in containers that nobody here wrote: Wine's ATL host window (AtlAxWin) and the
// system's property frame; the About box. Each leaves a PNG in the build tree for a person to
// look at (the environment variable PELMORA_SCREENSHOT_DIR names the folder).
#include <functional>
#include <string>
#include <vector>

#include "tests/win/ocx_dib.h"
#include "tests/win/ocx_test_support.h"
#include "tests/win/screenshot.h"

namespace pelmora::testing {
namespace {

constexpr std::uint32_t WHITE = 0x00FFFFFF;
constexpr std::uint32_t BLUE = 0x00FF0000;
constexpr DISPID ON_END_SEND_TRANSMISSION = 3;
constexpr DISPID ON_ERROR_TRANSMISSION = 4;
constexpr long TRANSFER_YMODEM = 6201;
constexpr long UNKNOWN_TRANSFER_CODE = 7;
constexpr long UNKNOWN_CODE_RESULT = 100;
constexpr long BUSY = 46;

constexpr wchar_t PARENT_CLASS[] = L"PelmoraContainerTestParent";

// Copies a window from the screen into a PNG, once it has painted.
bool Capture(HWND window, const wchar_t* name) {
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  return SavePng(CaptureWindow(window), ScreenshotPath(name));
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

struct CWindowSearch {
  std::wstring title;
  int childId;
  HWND found;
};

BOOL CALLBACK FindChildById(HWND child, LPARAM parameter) {
  auto* search = reinterpret_cast<CWindowSearch*>(parameter);
  if (GetDlgCtrlID(child) != search->childId) return TRUE;
  search->found = child;
  return FALSE;
}

BOOL CALLBACK FindTopLevel(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<CWindowSearch*>(parameter);
  if (!IsWindowVisible(window)) return TRUE;
  if (!search->title.empty()) {
    if (WindowText(window) != search->title) return TRUE;
    search->found = window;
    return FALSE;
  }
  EnumChildWindows(window, FindChildById, parameter);
  return search->found ? FALSE : TRUE;
}

// A visible top-level window of this thread whose caption is title, or, when title is empty,
// the child with the given control ID of such a window.
HWND FindThreadWindow(const std::wstring& title, int childId = 0) {
  CWindowSearch search{title, childId, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), FindTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

template <class Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Steps run from a thread timer, so that they go on inside whatever modal loop the call under
// test runs (a dialog, a property frame, a message box).
class CTimerScript {
 public:
  using Step = std::function<bool()>;  // true: done, go to the next step
  explicit CTimerScript(std::vector<Step> steps) : steps(std::move(steps)) {
    current = this;
    timer = SetTimer(nullptr, 0, 100, Tick);
  }
  ~CTimerScript() {
    KillTimer(nullptr, timer);
    current = nullptr;
  }
  bool Finished() const { return next >= steps.size(); }
  std::size_t Reached() const { return next; }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (!current || current->running || current->Finished()) return;
    current->running = true;
    if (current->steps[current->next]()) ++current->next;
    if (current) current->running = false;
  }
  static inline CTimerScript* current = nullptr;
  std::vector<Step> steps;
  std::size_t next = 0;
  bool running = false;
  UINT_PTR timer = 0;
};

class ContainerTest : public COcxTest {
 protected:
  void SetUp() override {
    COcxTest::SetUp();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
    windowClass.lpszClassName = PARENT_CLASS;
    RegisterClassW(&windowClass);
    parent =
        CreateWindowExW(0, PARENT_CLASS, L"Pelmora container", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50,
                        50, 320, 140, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent, nullptr) << "no display? run under xvfb-run";
  }
  void TearDown() override {
    if (point && cookie) point->Unadvise(cookie);
    point.Reset();
    if (sink) sink->Release();
    hostedDispatch.Reset();
    hosted.Reset();
    if (parent) DestroyWindow(parent);
    COcxTest::TearDown();
  }

  // Runs on the test's thread: Wine's ATL host window with the control placed in it by ProgID.
  // Sets host, hosted and window (the control's own, in place).
  void HostTheControl() {
    HMODULE atl = LoadLibraryW(L"atl.dll");
    ASSERT_NE(atl, nullptr);
    using Init = BOOL(WINAPI*)();
    using GetControl = HRESULT(WINAPI*)(HWND, IUnknown**);
    auto init = Export<Init>(atl, "AtlAxWinInit");
    auto getControl = Export<GetControl>(atl, "AtlAxGetControl");
    ASSERT_TRUE(init && getControl);
    // Once per process: a second call finds the window classes registered and says FALSE.
    static const bool registered = init();
    ASSERT_TRUE(registered);
    host = CreateWindowExW(0, L"AtlAxWin", CONTROL_PROG_ID, WS_CHILD | WS_VISIBLE, 20, 20, 200, 24,
                           parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host, nullptr);
    PumpUntil([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_EQ(getControl(host, hosted.Receive()), S_OK);
    CRef<IOleInPlaceObject> inPlace;
    ASSERT_EQ(hosted->QueryInterface(IID_IOleInPlaceObject, inPlace.ReceiveVoid()), S_OK);
    ASSERT_EQ(inPlace->GetWindow(&window), S_OK);
    ASSERT_NE(window, nullptr);
  }

  // Runs on the test's thread: the hosted control on the line that run_ocx_transfer_test.sh
  // names in portVariable, with an event sink; the test is skipped when it runs without that
  // script. The caller goes on only when Ready().
  void HostTheControlOnLine(const wchar_t* portVariable) {
    const std::wstring port = Environment(portVariable);
    const std::wstring baud = Environment(L"PELMORA_TEST_BAUD_INDEX");
    sendFile = Environment(L"PELMORA_TEST_SEND_FILE");
    if (port.empty() || baud.empty() || sendFile.empty()) {
      GTEST_SKIP() << "run by run_ocx_transfer_test.sh";
    }
    HostTheControl();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hosted->QueryInterface(IID_IDispatch, hostedDispatch.ReceiveVoid()), S_OK);
    EXPECT_EQ(Hosted().Put(L"PortNumber", std::stol(port)).hr, S_OK);
    EXPECT_EQ(Hosted().Put(L"BaudRate", std::stol(baud)).hr, S_OK);
    const IID eventIid = DefaultSourceIid(hostedDispatch.Get());
    CRef<IConnectionPointContainer> points;
    ASSERT_EQ(hostedDispatch->QueryInterface(IID_IConnectionPointContainer, points.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(points->FindConnectionPoint(eventIid, point.Receive()), S_OK);
    sink = new CEventSink(eventIid);
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  }
  bool Ready() const { return !IsSkipped() && !HasFailure() && sink != nullptr; }

  CLateBound Hosted() const { return CLateBound(hostedDispatch.Get()); }

  // Runs on the test's thread: BeginSendFile on the hosted control; its result.
  long BeginSend(const std::wstring& file, long code) const {
    BSTR path = SysAllocString(file.c_str());
    const CCallResult started = Hosted().Call(L"BeginSendFile", {TextArg(path), LongArg(code)});
    SysFreeString(path);
    EXPECT_EQ(started.hr, S_OK);
    return started.number;
  }

  // The width of the blue bar along the middle row of the control's window, as the screen
  // shows it.
  int ShownBarWidth() const {
    RECT client;
    GetClientRect(window, &client);
    CDib dib(client.right, client.bottom);
    if (!dib.CaptureWindow(window)) return -1;
    return dib.CountInMiddleRow(BLUE);
  }

  HWND parent = nullptr;
  HWND host = nullptr;
  HWND window = nullptr;
  CRef<IUnknown> hosted;
  CRef<IDispatch> hostedDispatch;
  CRef<IConnectionPoint> point;
  CEventSink* sink = nullptr;
  DWORD cookie = 0;
  std::wstring sendFile;
};

TEST_F(ContainerTest, AtlHostCreatesActivatesAndPaintsTheControl) {
  HostTheControl();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetParent(window), host);

  // Placed by a container as new: reset to the defaults.
  CRef<IDispatch> dispatch;
  ASSERT_EQ(hosted->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);
  EXPECT_EQ(CLateBound(dispatch.Get()).GetLong(L"BaudRate"), 6);

  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  RECT client;
  GetClientRect(window, &client);
  CDib dib(client.right, client.bottom);
  ASSERT_TRUE(dib.CaptureWindow(window));
  EXPECT_EQ(dib.Pixel(client.right / 2, client.bottom / 2), WHITE);
  EXPECT_NE(dib.Pixel(0, client.bottom / 2), WHITE);  // the sunken edge
  EXPECT_TRUE(Capture(parent, L"ocx_hosted_control.png"));

  // The container takes the window away: the control survives and can be released.
  DestroyWindow(host);
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
}

// A YModem send from the hosted control: its window repaints the bar while the worker moves
// it. Run by run_ocx_transfer_test.sh, which puts `pelmora receive` at the far end of COM1
// and checks the file that arrives.
TEST_F(ContainerTest, HostedControlShowsTheBarMovingDuringATransfer) {
  HostTheControlOnLine(L"PELMORA_TEST_SEND_PORT");
  if (!Ready()) return;
  EXPECT_EQ(BeginSend(sendFile, TRANSFER_YMODEM), 0);

  // The window is never asked to repaint by the test: what it shows comes from the control.
  int shown = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        shown = ShownBarWidth();
        return shown > 60 && shown < 180;
      },
      std::chrono::seconds(60)))
      << "the hosted control never showed a transfer under way (last width " << shown << ")";
  const int midway = shown;
  EXPECT_TRUE(Capture(parent, L"ocx_hosted_mid_transfer.png"));
  EXPECT_TRUE(PumpUntil([&] { return ShownBarWidth() > midway; }, std::chrono::seconds(60)))
      << "the bar stood still at " << midway;

  EXPECT_TRUE(PumpUntil([&] { return !sink->events.empty(); }, std::chrono::seconds(180)))
      << "no completion event";
  if (!sink->events.empty()) {
    EXPECT_EQ(sink->events[0].id, ON_END_SEND_TRANSMISSION);
    EXPECT_EQ(sink->events[0].arguments, std::vector<long>{TRANSFER_YMODEM});
  }
}

// The container takes the control's window away while a send waits on a silent line: the
// transfer ends without an event, after the control has let its worker stop; the control
// stays usable and reports the next transfer as usual.
TEST_F(ContainerTest, DestroyingTheHostDuringATransferEndsItWithoutAnEvent) {
  HostTheControlOnLine(L"PELMORA_TEST_SILENT_PORT");
  if (!Ready()) return;
  ASSERT_EQ(BeginSend(sendFile, TRANSFER_YMODEM), 0);
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  ASSERT_EQ(BeginSend(sendFile, TRANSFER_YMODEM), BUSY);

  const auto started = std::chrono::steady_clock::now();
  DestroyWindow(host);
  host = nullptr;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
      << "the window's end pumps for 55 x 10 ms";
  PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_TRUE(sink->events.empty()) << "an abandoned transfer reported " << sink->events[0].id;

  EXPECT_EQ(BeginSend(sendFile, UNKNOWN_TRANSFER_CODE), 0);
  EXPECT_TRUE(PumpUntil([&] { return !sink->events.empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].id, ON_ERROR_TRANSMISSION);
  EXPECT_EQ(sink->events[0].arguments, std::vector<long>{UNKNOWN_CODE_RESULT});
}

TEST_F(ContainerTest, ViewObjectDrawsAFreshControlIntoAnyDeviceContext) {
  CRef<IViewObject2> view;
  ASSERT_EQ(control->QueryInterface(IID_IViewObject2, view.ReceiveVoid()), S_OK);
  CDib dib(200, 20);
  RECTL bounds{0, 0, 200, 20};
  ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dib.Dc(), &bounds, nullptr,
                       nullptr, 0),
            S_OK);
  for (int x = 2; x < 198; ++x) ASSERT_EQ(dib.Pixel(x, 10), WHITE) << x;
  EXPECT_NE(dib.Pixel(0, 10), WHITE);
  EXPECT_NE(dib.Pixel(199, 10), 0x00FF0000u);

  CRef<IOleObject> ole;
  ASSERT_EQ(control->QueryInterface(IID_IOleObject, ole.ReceiveVoid()), S_OK);
  DWORD status = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  EXPECT_EQ(status, 0x20191u);
  CRef<ISpecifyPropertyPages> pages;
  ASSERT_EQ(control->QueryInterface(IID_ISpecifyPropertyPages, pages.ReceiveVoid()), S_OK);
  CAUUID list{};
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  EXPECT_EQ(GuidText(list.pElems[0]), L"{BBFC6644-1D2F-476F-8BF0-122BAE560EE2}");
  CoTaskMemFree(list.pElems);
}

TEST_F(ContainerTest, AboutBoxOpensWithItsTitleAndClosesWithZamknij) {
  const std::wstring title = L"Informacje o Pelmora Control";
  std::wstring button;
  CTimerScript script({[&] {
    HWND box = FindThreadWindow(title);
    if (!box) return false;
    button = WindowText(GetDlgItem(box, IDOK));
    Capture(box, L"ocx_about_box.png");
    SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    return true;
  }});
  const CCallResult shown = CLateBound(control.Get()).Call(L"AboutBox");
  EXPECT_EQ(shown.hr, S_OK);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(button, L"Zamknij");
  // Informacje is the same member.
  EXPECT_EQ(CLateBound(control.Get()).Id(L"Informacje"), -552);
}

// The container's verbs on the hosted control: hide and show its window, and the properties
// verb, which opens the property page on the control's values.
TEST_F(ContainerTest, VerbsHideShowAndOpenThePropertyPage) {
  HostTheControl();
  if (HasFatalFailure()) return;
  CRef<IOleObject> ole;
  ASSERT_EQ(hosted->QueryInterface(IID_IOleObject, ole.ReceiveVoid()), S_OK);
  CRef<IOleClientSite> site;
  ASSERT_EQ(ole->GetClientSite(site.Receive()), S_OK);
  RECT position{20, 20, 220, 44};
  EXPECT_EQ(ole->DoVerb(OLEIVERB_HIDE, nullptr, site.Get(), 0, host, &position), S_OK);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(ole->DoVerb(OLEIVERB_SHOW, nullptr, site.Get(), 0, host, &position), S_OK);
  EXPECT_TRUE(IsWindowVisible(window));

  CRef<IDispatch> dispatch;
  ASSERT_EQ(hosted->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);
  ASSERT_EQ(CLateBound(dispatch.Get()).Put(L"PortNumber", 5).hr, S_OK);
  std::wstring portShown;
  CTimerScript script({[&] {
    HWND port = FindThreadWindow(std::wstring(), 206);
    if (!port) return false;
    portShown = WindowText(port);
    PostMessageW(GetDlgItem(GetAncestor(port, GA_ROOT), IDCANCEL), BM_CLICK, 0, 0);
    return true;
  }});
  EXPECT_EQ(ole->DoVerb(OLEIVERB_PROPERTIES, nullptr, site.Get(), 0, host, &position), S_OK);
  EXPECT_TRUE(script.Finished()) << "no property page";
  EXPECT_EQ(portShown, L"5");
}

// The page in the system's property frame: it opens on the control's values.
TEST_F(ContainerTest, PropertyFrameOpensThePageOnTheControlsValues) {
  CLateBound bound(control.Get());
  ASSERT_EQ(bound.Put(L"BaudRate", 6).hr, S_OK);
  ASSERT_EQ(bound.Put(L"PortNumber", 3).hr, S_OK);
  LRESULT baudShown = -1;
  std::wstring portShown, title;
  CTimerScript script({[&] {
    HWND combo = FindThreadWindow(std::wstring(), 202);
    if (!combo) return false;
    baudShown = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    portShown = WindowText(FindThreadWindow(std::wstring(), 206));
    HWND frame = GetAncestor(combo, GA_ROOT);
    Capture(frame, L"ocx_property_page.png");
    PostMessageW(GetDlgItem(frame, IDCANCEL), BM_CLICK, 0, 0);
    return true;
  }});
  IUnknown* objects[] = {control.Get()};
  CLSID page{};
  CLSIDFromString(L"{BBFC6644-1D2F-476F-8BF0-122BAE560EE2}", &page);
  EXPECT_EQ(OleCreatePropertyFrame(parent, 0, 0, L"Pelmora", 1, objects, 1, &page,
                                   LOCALE_USER_DEFAULT, 0, nullptr),
            S_OK);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(baudShown, 6);  // "9600", the seventh item
  EXPECT_EQ(portShown, L"3");
}

}  // namespace
}  // namespace pelmora::testing
