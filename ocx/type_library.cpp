// CTypeLibrary: loading the embedded type library.
#include "ocx/type_library.h"

#include "ocx/module.h"

namespace pelmora::ocx {

HRESULT CTypeLibrary::Load() {
  if (library) return S_OK;
  const std::wstring path = CModule::Instance().Path();
  if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
  return LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive());
}

HRESULT CTypeLibrary::GetTypeInfo(REFGUID guid, ITypeInfo** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!library) return E_UNEXPECTED;
  return library->GetTypeInfoOfGuid(guid, out);
}

}  // namespace pelmora::ocx
