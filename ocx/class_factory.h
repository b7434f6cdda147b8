// CClassFactory: hands out new objects of one class of the module.
//
// Threads: the thread of the apartment that asked DllGetClassObject, the host's thread.
#pragma once

#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/module.h"

namespace pelmora::ocx {

class CClassFactory : public IClassFactory {
 public:
  // Creates one object and answers the requested interface (the object's own reference is
  // released, so a failed query destroys it).
  using CreateFunction = HRESULT (*)(REFIID iid, void** out);

  explicit CClassFactory(CreateFunction create) : create(create) {}

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IClassFactory
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  STDMETHODIMP LockServer(BOOL lock) override;

 private:
  virtual ~CClassFactory() = default;

  static const CInterfaceEntry<CClassFactory> INTERFACES[];
  CRefCount refs;
  CModuleLock moduleLock;
  CreateFunction create;
};

}  // namespace pelmora::ocx
