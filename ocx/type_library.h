// CTypeLibrary: the type library PELMORALib embedded in the module (resource TYPELIB 1).
//
// Threads: the caller's; its owner loads it once and then only reads it.
#pragma once

#include "ocx/com_headers.h"
#include "ocx/com_object.h"

namespace pelmora::ocx {

class CTypeLibrary {
 public:
  // Loads the library from the module without registering it.
  HRESULT Load();
  ITypeLib* Get() const { return library.Get(); }
  // A new reference to the description of one type of the library.
  HRESULT GetTypeInfo(REFGUID guid, ITypeInfo** out) const;

 private:
  CComPtr<ITypeLib> library;
};

}  // namespace pelmora::ocx
