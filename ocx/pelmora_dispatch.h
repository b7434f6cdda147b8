// CPelmoraDispatch: _DPelmora over the control. Names and their DISPIDs come from the type
// library's ITypeInfo; Invoke routes a DISPID to the control's property or method, coercing
// each argument to the type of its parameter.
//
// Threads: the host's thread, inside the object's Invoke.
#pragma once

#include <functional>

#include "control/pelmora_ctrl.h"
#include "ocx/com_headers.h"

namespace pelmora::ocx {

// The standard about-box member; the control's own name for it is "Informacje".
constexpr DISPID DISPID_ABOUT_BOX = -552;

class CPelmoraDispatch {
 public:
  // typeInfo describes _DPelmora and outlives this object; showAbout opens the About box.
  CPelmoraDispatch(CPelmoraCtrl& control, ITypeInfo* typeInfo, std::function<void()> showAbout);

  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) const;
  HRESULT Invoke(DISPID id, REFIID iid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError);

 private:
  class CCall;
  HRESULT InvokeLongProperty(DISPID id, CCall& call);
  HRESULT InvokeStringProperty(DISPID id, CCall& call);
  HRESULT InvokeMethod(DISPID id, CCall& call);

  CPelmoraCtrl& control;
  ITypeInfo* typeInfo;
  std::function<void()> showAbout;
};

}  // namespace pelmora::ocx
