// CPropertyBrowsing: what a property browser shows for the coded line settings (the
// IPerPropertyBrowsing of the control): BaudRate as "9600 bit/s", Parity as "even", StopBits as
// "1.5", each with its list of predefined values, so a browser offers a drop-down of them; the
// five line settings map to the property page. Other properties are shown as their values.
//
// Threads: the host's thread, as every interface of the control; it reads the control only.
#pragma once

#include "control/pelmora_ctrl.h"
#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CPropertyBrowsing {
 public:
  explicit CPropertyBrowsing(const CPelmoraCtrl& control) : control(control) {}

  HRESULT GetDisplayString(DISPID id, BSTR* text) const;
  HRESULT MapPropertyToPage(DISPID id, CLSID* page) const;
  HRESULT GetPredefinedStrings(DISPID id, CALPOLESTR* strings, CADWORD* cookies) const;
  HRESULT GetPredefinedValue(DISPID id, DWORD cookie, VARIANT* value) const;

 private:
  const CPelmoraCtrl& control;
};

}  // namespace pelmora::ocx
