// The four entry points of PELMORA.OCX and its DllMain.
#include <new>

#include "control/pelmora_ctrl.h"  // before the system headers that ocx/ brings
#include "ocx/class_factory.h"
#include "ocx/guids.h"
#include "ocx/module.h"
#include "ocx/pelmora_object.h"
#include "ocx/prop_page/pelmora_prop_page.h"
#include "ocx/registrar.h"

using pelmora::ocx::CClassFactory;
using pelmora::ocx::CModule;

// Connects the DLL to its host. DllMain hands the instance to CModule, DllGetClassObject turns a
// CLSID into a create function wrapped in a new CClassFactory, and DllCanUnloadNow passes on
// CModule's answer. Registration is left to a temporary CRegistrar.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    CModule::Instance().Attach(instance);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    CModule::Instance().UnregisterWindowClasses();
  }
  return TRUE;
}

STDAPI DllRegisterServer() { return pelmora::ocx::CRegistrar().Register(); }

STDAPI DllUnregisterServer() { return pelmora::ocx::CRegistrar().Unregister(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CClassFactory::CreateFunction create = nullptr;
  if (IsEqualCLSID(clsid, CLSID_Pelmora)) create = &pelmora::ocx::CPelmoraObject::Create;
  if (IsEqualCLSID(clsid, pelmora::ocx::CLSID_PELMORA_PROP_PAGE)) {
    create = &pelmora::ocx::CPelmoraPropPage::Create;
  }
  if (!create) return CLASS_E_CLASSNOTAVAILABLE;
  // nothrow turns a failed allocation into a return code, since no exception may cross the COM
  // boundary.
  auto* factory = new (std::nothrow) CClassFactory(create);
  if (!factory) return E_OUTOFMEMORY;
  const HRESULT result = factory->QueryInterface(iid, out);
  // Drops the creator's reference: after a successful query the caller's remains, after a failed
  // one the factory is deleted here.
  factory->Release();
  return result;
}

STDAPI DllCanUnloadNow() { return CModule::Instance().CanUnload() ? S_OK : S_FALSE; }
