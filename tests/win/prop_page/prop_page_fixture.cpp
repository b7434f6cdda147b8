// CPropPageTest: the control, the page class and the frame session.
#include "tests/win/prop_page/prop_page_fixture.h"

#include <olectl.h>

#include <atomic>
#include <thread>

#include "tests/win/prop_page/page_frame.h"

namespace pelmora::testing {

namespace {

constexpr wchar_t FRAME_CAPTION[] = L"Pelmora";
constexpr int APPLY_BUTTON_ID = FRAME_APPLY_ID;  // the property sheet's Apply
// The frame window can exist before its page does, so RunFrame waits for this control to be
// visible.
constexpr int PAGE_PROBE_ID = 202;               // a control that only the page has

}  // namespace

void CPropPageTest::SetUp() {
  COcxTest::SetUp();
  // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
  // before control is used.
  if (HasFatalFailure()) return;
  CRef<ISpecifyPropertyPages> pages;
  ASSERT_EQ(control->QueryInterface(IID_ISpecifyPropertyPages, pages.ReceiveVoid()), S_OK)
      << "the control names no property pages";
  CAUUID list{};
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  const ULONG count = list.cElems;
  // The identifier is copied and the list freed before the count is asserted, so a wrong count
  // does not leak the list.
  if (count > 0) pageClass = list.pElems[0];
  CoTaskMemFree(list.pElems);
  ASSERT_EQ(count, 1u);
}

void CPropPageTest::RunWithDriver(const std::function<void()>& modal,
                                  const std::function<void(CWindowDriver&)>& script) {
  // The driver is given the test thread's ID here, before modal blocks that thread. The lambda
  // holds references to locals, which the join keeps alive until the script has ended.
  CWindowDriver driver(GetCurrentThreadId());
  std::thread driving([&] { script(driver); });
  modal();
  driving.join();
}

void CPropPageTest::RunFrame(
    EFrame kind, const std::function<void(CWindowDriver&, const CFrameWindows&)>& script) {
  IUnknown* objects[] = {control.Get()};
  CLSID pages[] = {pageClass};
  // Set on the test's thread and read on the driving one. It ends the wait for the page when the
  // frame returns early, for instance because it failed to open.
  std::atomic<bool> frameReturned{false};
  HRESULT opened = E_FAIL;
  RunWithDriver(
      [&] {
        if (kind == EFrame::SYSTEM) {
          opened = OleCreatePropertyFrame(nullptr, 10, 10, FRAME_CAPTION, 1, objects, 1, pages,
                                          LOCALE_USER_DEFAULT, 0, nullptr);
        } else {
          // A new frame for each session, so done and the reference count start fresh.
          CPageFrame frame;
          opened = frame.Run(objects[0], pages[0]);
          EXPECT_EQ(frame.References(), 0u) << "the page keeps its site after it was released";
        }
        frameReturned = true;
      },
      [&](CWindowDriver& driver) {
        CFrameWindows windows;
        HWND probe = nullptr;
        windows.frame = driver.WaitForWindow([&](HWND window) {
          for (HWND child : Descendants(window)) {
            if (GetDlgCtrlID(child) == PAGE_PROBE_ID && IsWindowVisible(child)) {
              probe = child;
              return true;
            }
          }
          // Ending the wait this way leaves probe null, which the check below reports as a missing
          // page.
          return frameReturned.load();
        });
        if (!windows.frame || !probe) {
          ADD_FAILURE() << "the property frame with the page did not appear";
          return;
        }
        // The page's dialog is found through its control, which works for both kinds of frame
        // however deep the page is nested.
        windows.page = GetParent(probe);
        windows.ok = GetDlgItem(windows.frame, IDOK);
        windows.cancel = GetDlgItem(windows.frame, IDCANCEL);
        windows.apply = GetDlgItem(windows.frame, APPLY_BUTTON_ID);
        if (!windows.ok || !windows.cancel || !windows.apply) {
          ADD_FAILURE() << "frame buttons not found:\n" << DescribeWindow(windows.frame);
        } else {
          script(driver, windows);
        }
        // Whatever the script left open is closed, message boxes first.
        for (int round = 0; round < 20 && driver.IsHostWindow(windows.frame); ++round) {
          if (HWND box = driver.WaitForMessageBox(windows.frame, std::chrono::milliseconds(0))) {
            CWindowDriver::CloseMessageBox(box);
          } else {
            PostMessageW(windows.frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(windows.cancel));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
      });
  // Still E_FAIL if modal never stored a result. It is read after the join, when both threads are
  // done with the session.
  EXPECT_EQ(opened, S_OK);
}

}  // namespace pelmora::testing
