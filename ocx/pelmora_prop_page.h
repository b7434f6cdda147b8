// CPelmoraPropPage: the property page "Ustawienia" (dialog 200). It edits the five line
// settings of the controls it is given, through their dispatch interfaces only: it reads each
// property when it opens and writes them back, in a fixed order, when the user applies it.
#pragma once

#include <string>
#include <vector>

#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/module.h"

namespace pelmora::ocx {

class CPelmoraPropPage : public IPropertyPage2 {
 public:
  // The class factory's creation function.
  static HRESULT Create(REFIID iid, void** out);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IPropertyPage, IPropertyPage2
  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT position, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
  STDMETHODIMP Show(UINT command) override;
  STDMETHODIMP Move(LPCRECT position) override;
  STDMETHODIMP IsPageDirty() override;
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR helpDirectory) override;
  STDMETHODIMP TranslateAccelerator(MSG* message) override;
  STDMETHODIMP EditProperty(DISPID id) override;

  // The items of the combo boxes, in the order that makes an item's position the value.
  static const std::vector<std::wstring>& BaudItems();
  static const std::vector<std::wstring>& ParityItems();
  static const std::vector<std::wstring>& StopBitsItems();

 private:
  CPelmoraPropPage() = default;
  virtual ~CPelmoraPropPage();

  static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  void FillCombos();
  void LoadFields();
  // Reads a property of the first object; false when it cannot.
  bool ReadProperty(const wchar_t* name, long& value);
  // Writes a property to every object. On a refusal: tells the user, shows the object's value
  // again in the field, and returns false.
  bool WriteProperty(const wchar_t* name, long value, int fieldId);
  bool ReadNumberField(int fieldId, long low, long high, long& value);
  void SetDirty();
  void ShowMessage(const std::wstring& text);

  static const CInterfaceEntry<CPelmoraPropPage> INTERFACES[];
  CRefCount refs;
  CModuleLock moduleLock;
  CComPtr<IPropertyPageSite> site;
  std::vector<CComPtr<IDispatch>> objects;
  HWND dialog = nullptr;
  bool dirty = false;
  bool loading = false;
};

}  // namespace pelmora::ocx
