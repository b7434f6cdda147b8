#include "tests/win/script_host/arguments_object.h"

namespace pelmora::script_host {

namespace {
constexpr DISPID ITEM = DISPID_VALUE;
constexpr DISPID COUNT = 1;
}  // namespace

CArgumentsObject::CArgumentsObject(std::vector<std::wstring> arguments)
    : CDispatchObject({{L"Item", ITEM}, {L"Count", COUNT}, {L"length", COUNT}}),
      arguments(std::move(arguments)) {}

HRESULT CArgumentsObject::Item(long index, VARIANT* result) const {
  if (index < 0 || index >= static_cast<long>(arguments.size())) return DISP_E_BADINDEX;
  if (!result) return S_OK;
  const std::wstring& text = arguments[static_cast<std::size_t>(index)];
  result->vt = VT_BSTR;
  result->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return S_OK;
}

STDMETHODIMP CArgumentsObject::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                      VARIANT* result, EXCEPINFO*, UINT*) {
  if (result) VariantInit(result);
  if (id == COUNT) {
    if (result) {
      result->vt = VT_I4;
      result->lVal = static_cast<LONG>(arguments.size());
    }
    return S_OK;
  }
  if (id != ITEM) return DISP_E_MEMBERNOTFOUND;
  long index = 0;
  if (!LongArgument(params, 0, index)) return DISP_E_TYPEMISMATCH;
  return Item(index, result);
}

}  // namespace pelmora::script_host
