// The fixture of the property-page and About-box tests: COM on the test's thread and one
// control created by ProgID from the registered PELMORA.OCX. The page is reached as a
// container reaches it: its class identifier from the control, its object through the registry.
//
// A session opens a property frame on the control and runs a script on a second thread that
// drives the frame's windows, as a user would, while the test's thread is blocked inside the
// frame. The frame is the system's (OleCreatePropertyFrame), or, where the page is applied, a
// container's frame (CPageFrame): the system's frame here never applies a page.
#pragma once

#include <functional>
#include <string>

#include "tests/win/ocx_test_support.h"
#include "tests/win/prop_page/window_driver.h"

namespace pelmora::testing {

// The frame and the page as the driving thread finds them.
struct CFrameWindows {
  HWND frame = nullptr;
  HWND page = nullptr;  // the page's own dialog (the parent of its controls)
  HWND ok = nullptr;
  HWND cancel = nullptr;
  HWND apply = nullptr;
};

enum class EFrame { SYSTEM, CONTAINER };

class CPropPageTest : public COcxTest {
 protected:
  void SetUp() override;

  // Opens the frame on the control, runs script on the driving thread, returns once the frame
  // is closed. A script that leaves the frame open has it cancelled.
  void RunFrame(EFrame kind,
                const std::function<void(CWindowDriver&, const CFrameWindows&)>& script);
  // Runs modal on the test's thread while script drives it from a second thread.
  void RunWithDriver(const std::function<void()>& modal,
                     const std::function<void(CWindowDriver&)>& script);
  // The control's IDispatch as the frame's object.
  CLateBound Bound() const { return CLateBound(control.Get()); }

  CLSID pageClass{};  // the control's one property page
};

}  // namespace pelmora::testing
