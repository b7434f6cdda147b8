// CRegistrar: the registry entries of the module, written by DllRegisterServer and removed by
// DllUnregisterServer. Each step stops the work at its first failure and reports it with the
// self-registration code of its kind; steps already done are kept.
//
// Threads: every operation runs on the caller's thread; the object holds no state.
#pragma once

#include <string>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CRegistrar {
 public:
  HRESULT Register();
  HRESULT Unregister();

 private:
  HRESULT RegisterTypeLibrary();
  HRESULT UnregisterTypeLibrary();
  HRESULT RegisterControlClass();
  HRESULT RegisterPropertyPageClass();
  HRESULT UnregisterClasses();
};

// "{XXXXXXXX-...}" of a GUID.
std::wstring GuidText(REFGUID guid);

}  // namespace pelmora::ocx
