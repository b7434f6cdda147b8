// CClassFactory: object creation for DllGetClassObject.
#include "ocx/class_factory.h"

namespace pelmora::ocx {

// Serves one class of the module: the create function given at construction makes the objects,
// while the factory itself lives by its reference count and deletes itself at zero. LockServer
// passes the host's lock requests on to CModule.
const CInterfaceEntry<CClassFactory> CClassFactory::INTERFACES[] = {
    {&IID_IClassFactory, AsInterface<IClassFactory, CClassFactory>},
};

STDMETHODIMP CClassFactory::QueryInterface(REFIID iid, void** out) {
  return QueryInterfaceFromTable(this, INTERFACES, iid, out);
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return refs.AddRef(); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  // The count is copied to a local because refs is gone after the delete.
  const ULONG count = refs.Release();
  if (count == 0) delete this;
  return count;
}

// Aggregation is not offered.
STDMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  return create(iid, out);
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
  if (lock) {
    CModule::Instance().Lock();
  } else {
    CModule::Instance().Unlock();
  }
  return S_OK;
}

}  // namespace pelmora::ocx
