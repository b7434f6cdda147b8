// CPelmoraPropPage: the property page of the Pelmora control. A property frame shows it for
// the controls it is given; the page loads the five serial-line settings from the first of
// them, lets the user edit them, checks the page's ranges and writes them to every control
// through the control's dispatch interface. A value the control refuses is shown to the user
// and the page shows the control's value again.
//
// The object is apartment-threaded: the frame calls it on the host's thread, which also runs
// the page's dialog.
#pragma once

#include <vector>

#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/module.h"
#include "ocx/prop_page/page_fields.h"

namespace pelmora::ocx {

class CPelmoraPropPage : public IPropertyPage2 {
 public:
  // The class factory's creation function.
  static HRESULT Create(REFIID iid, void** out);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IPropertyPage
  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
  STDMETHODIMP Show(UINT command) override;
  STDMETHODIMP Move(LPCRECT rect) override;
  STDMETHODIMP IsPageDirty() override;
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR helpDirectory) override;
  STDMETHODIMP TranslateAccelerator(MSG* message) override;

  // IPropertyPage2
  STDMETHODIMP EditProperty(DISPID id) override;

 private:
  CPelmoraPropPage() = default;
  virtual ~CPelmoraPropPage();

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog(HWND window);
  void OnCommand(int controlId, int notification);
  void SetDirty(bool value);

  // The exchange between the control's properties, the values and the dialog's controls.
  void LoadFromObjects();
  void ShowValues();
  void ShowValue(const CPageField& field);
  bool ReadAndCheckValues();
  bool WriteToObjects();
  void RefuseField(const CPageField& field, const std::wstring& text);

  static const CInterfaceEntry<CPelmoraPropPage> INTERFACES[];
  CRefCount refs;
  CModuleLock moduleLock;
  CComPtr<IPropertyPageSite> site;
  std::vector<CComPtr<IDispatch>> objects;
  CPageValues values;
  HWND dialog = nullptr;
  SIZE pageSize{};  // in pixels, once measured
  bool dirty = false;
  bool showing = false;  // the page itself is filling its controls
};

}  // namespace pelmora::ocx
