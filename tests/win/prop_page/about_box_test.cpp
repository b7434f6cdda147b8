// The About box: dialog 1 with its title, icon, version line and the button "Zamknij", shown
// modally and closed by each of the ways a user has.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/win/prop_page/prop_page_fixture.h"
#include "tests/win/screenshot.h"

namespace pelmora::testing {
namespace {

constexpr wchar_t ABOUT_TITLE[] = L"Informacje o Pelmora Control";
constexpr DISPID DISPID_ABOUT = -552;
// How long a closed box may take to go. Wine's X driver waits up to two seconds for a hidden
// window to be withdrawn when no window manager answers (as under Xvfb), so every close here
// takes about 2.1 s: a bound of 2 s failed half the runs.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(10);

class AboutBoxTest : public CPropPageTest {
 protected:
  // Runs show on the test's thread; on the driving thread, waits for the box, checks it and
  // closes it with close. Whatever stays open afterwards is cancelled.
  void ShowAndClose(const std::function<void()>& show, const std::function<void(HWND)>& close,
                    const wchar_t* screenshot = nullptr) {
    RunWithDriver(show, [&](CWindowDriver& driver) {
      HWND box =
          driver.WaitForWindow([](HWND window) { return WindowText(window) == ABOUT_TITLE; });
      if (!box) {
        ADD_FAILURE() << "the About box did not appear";
        return;
      }
      CheckContents(box);
      if (screenshot) {
        CWindowDriver::Settle(box);
        const CImage image = CaptureWindow(box);
        EXPECT_FALSE(image.IsBlank());
        EXPECT_TRUE(SavePng(image, ScreenshotPath(screenshot)));
      }
      close(box);
      const auto deadline = std::chrono::steady_clock::now() + CLOSE_LIMIT;
      while (driver.IsHostWindow(box) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (driver.IsHostWindow(box)) {
        ADD_FAILURE() << "the About box is still open";
        EndDialogFromOutside(box);
      }
    });
  }

  static void CheckContents(HWND box) {
    HWND button = GetDlgItem(box, IDOK);
    ASSERT_NE(button, nullptr) << DescribeWindow(box);
    EXPECT_EQ(WindowText(button), L"Zamknij");
    EXPECT_EQ(GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    bool versionShown = false;
    bool iconShown = false;
    for (HWND child : Descendants(box)) {
      if (_wcsicmp(WindowClass(child).c_str(), L"Static") != 0) continue;
      if (WindowText(child).find(L"wersja 1.0") != std::wstring::npos) versionShown = true;
      if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
          SendMessageW(child, STM_GETICON, 0, 0) != 0) {
        iconShown = true;
      }
    }
    EXPECT_TRUE(versionShown) << DescribeWindow(box);
    EXPECT_TRUE(iconShown) << "no icon in the About box";
  }

  static void EndDialogFromOutside(HWND box) {
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
};

// The control's AboutBox method (DISPID -552) shows the box and returns once it is closed.
TEST_F(AboutBoxTest, ShowsTitleIconVersionAndClosesWithZamknij) {
  CCallResult call;
  ShowAndClose([&] { call = Bound().Invoke(DISPID_ABOUT, DISPATCH_METHOD, {}); },
               [](HWND box) { CWindowDriver::PostPress(GetDlgItem(box, IDOK)); }, L"about_box.png");
  EXPECT_EQ(call.hr, S_OK);
}

// By the name of the control's own dispatch table, and closed by Esc and the system menu.
TEST_F(AboutBoxTest, ClosesWithEscapeAndTheSystemMenu) {
  const std::pair<const char*, std::function<void(HWND)>> ways[] = {
      {"Esc",
       [](HWND box) {
         HWND button = GetDlgItem(box, IDOK);
         PostMessageW(button, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
         PostMessageW(button, WM_KEYUP, VK_ESCAPE, 0xC0010001);
       }},
      {"system menu", [](HWND box) { PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  ASSERT_EQ(Bound().Id(L"Informacje"), DISPID_ABOUT);
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    CCallResult call;
    ShowAndClose([&] { call = Bound().Call(L"Informacje"); }, close);
    EXPECT_EQ(call.hr, S_OK);
  }
}

}  // namespace
}  // namespace pelmora::testing
