#include "tests/win/script_host/dispatch_object.h"

namespace pelmora::script_host {

STDMETHODIMP CDispatchObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CDispatchObject::AddRef() { return static_cast<ULONG>(++refs); }

STDMETHODIMP_(ULONG) CDispatchObject::Release() {
  const LONG left = --refs;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

STDMETHODIMP CDispatchObject::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

STDMETHODIMP CDispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CDispatchObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  for (const CMember& member : members) {
    if (CompareStringOrdinal(names[0], -1, member.name, -1, TRUE) == CSTR_EQUAL) {
      ids[0] = member.id;
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // no named arguments
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// DISPPARAMS holds the arguments last to first.
VARIANT ArgumentAt(const DISPPARAMS* params, UINT position) {
  VARIANT empty;
  VariantInit(&empty);
  if (!params || position >= params->cArgs) return empty;
  return params->rgvarg[params->cArgs - 1 - position];
}

bool TextArgument(const DISPPARAMS* params, UINT position, std::wstring& text) {
  VARIANT given = ArgumentAt(params, position);
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &given, 0, VT_BSTR))) return false;
  text.assign(converted.bstrVal, SysStringLen(converted.bstrVal));
  VariantClear(&converted);
  return true;
}

bool LongArgument(const DISPPARAMS* params, UINT position, long& number) {
  VARIANT given = ArgumentAt(params, position);
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &given, 0, VT_I4))) return false;
  number = converted.lVal;
  return true;
}

}  // namespace pelmora::script_host
