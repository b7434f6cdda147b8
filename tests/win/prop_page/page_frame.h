// CPageFrame: a property frame as containers build one, for the tests that apply a page.
// The system's own frame here (Wine's OleCreatePropertyFrame) shows a page but never calls
// IPropertyPage::Apply, neither for Apply nor for OK; this frame does what a container's frame
// does: it creates the page through COM, is its page site, enables Apply when the page says
// it is dirty, applies on Apply and on OK, and stays open while the page's Apply fails.
//
// The frame is a top-level window of the calling thread with the buttons OK (IDOK), Cancel
// (IDCANCEL) and Apply (0x3021), the same IDs as the system's frame; its caption is the page's
// title.
#pragma once

#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

namespace pelmora::testing {

constexpr int FRAME_APPLY_ID = 0x3021;

class CPageFrame : public IPropertyPageSite {
 public:
  // Runs on the calling thread (an STA): shows the page for object and returns once the frame
  // is closed.
  HRESULT Run(IUnknown* object, REFCLSID page);

  // IUnknown (the frame lives on the caller's stack; counting keeps the page honest)
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IPropertyPageSite
  STDMETHODIMP OnStatusChange(DWORD flags) override;
  STDMETHODIMP GetLocaleID(LCID* locale) override;
  STDMETHODIMP GetPageContainer(IUnknown** out) override;
  STDMETHODIMP TranslateAccelerator(MSG* message) override;

  ULONG References() const { return references; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void OnButton(int id);
  bool ApplyPage();

  IPropertyPage* page = nullptr;
  HWND frame = nullptr;
  HWND apply = nullptr;
  bool done = false;
  ULONG references = 0;
};

}  // namespace pelmora::testing
