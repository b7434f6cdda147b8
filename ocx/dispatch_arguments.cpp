// CDispatchArguments: argument lookup and coercion for Invoke.
#include "ocx/dispatch_arguments.h"

#include "ocx/bstr.h"

namespace pelmora::ocx {

// Finds and converts the arguments of one Invoke call. An Expect method comes first: it checks the
// shape of the DISPPARAMS, and Find relies on that, since it subtracts cNamedArgs from cArgs
// without a test. GetLong and GetString then go through Coerce, which locates the argument and
// converts a copy. A null params is replaced by the zeroed empty, which reads as a call without
// arguments.
CDispatchArguments::CDispatchArguments(DISPPARAMS* params, UINT* argError)
    : params(params ? params : &empty), argError(argError) {}

HRESULT CDispatchArguments::ExpectMethod(UINT count) {
  if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if (params->cNamedArgs > 0 && !params->rgdispidNamedArgs) return E_INVALIDARG;
  if (params->cArgs != count) return DISP_E_BADPARAMCOUNT;
  for (UINT named = 0; named < params->cNamedArgs; ++named) {
    const DISPID id = params->rgdispidNamedArgs[named];
    if (id < 0 || static_cast<UINT>(id) >= count) {
      // Named arguments fill the first slots of rgvarg, so the index into the names is also the
      // rgvarg index.
      if (argError) *argError = named;
      return DISP_E_PARAMNOTFOUND;
    }
  }
  // Every parameter must be given once: positional ones first, then by name.
  for (UINT position = 0; position < count; ++position) {
    VARIANT* argument = nullptr;
    UINT index = 0;
    // As cArgs equals count, a parameter given twice leaves another one missing. With count 2, one
    // positional argument and one named 0, position 1 matches neither, and DISP_E_PARAMNOTOPTIONAL
    // comes back.
    const HRESULT found = Find(position, argument, index);
    if (FAILED(found)) return found;
  }
  return S_OK;
}

HRESULT CDispatchArguments::ExpectGet() const {
  return params->cArgs == 0 ? S_OK : DISP_E_BADPARAMCOUNT;
}

HRESULT CDispatchArguments::ExpectPut() const {
  if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
  if (!params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs > 1) return DISP_E_BADPARAMCOUNT;
  if (params->cNamedArgs == 1 &&
      (!params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)) {
    if (argError) *argError = 0;
    return DISP_E_PARAMNOTFOUND;
  }
  return S_OK;
}

// rgvarg holds the named arguments first, then the positional
// ones in reverse order.
HRESULT CDispatchArguments::Find(UINT position, VARIANT*& argument, UINT& index) const {
  for (UINT named = 0; named < params->cNamedArgs; ++named) {
    const DISPID id = params->rgdispidNamedArgs[named];
    // A property write names its value DISPID_PROPERTYPUT, so position 0 accepts that name too.
    if (id == static_cast<DISPID>(position) || (position == 0 && id == DISPID_PROPERTYPUT)) {
      index = named;
      argument = &params->rgvarg[named];
      return S_OK;
    }
  }
  const UINT positional = params->cArgs - params->cNamedArgs;
  if (position >= positional) return DISP_E_PARAMNOTOPTIONAL;
  // With cArgs 3 and one named argument, position 0 maps to slot 2 and position 1 to slot 1; slot
  // 0 is the named one.
  index = params->cArgs - 1 - position;
  argument = &params->rgvarg[index];
  return S_OK;
}

// VariantChangeType follows a by-reference argument to its value.
HRESULT CDispatchArguments::Coerce(UINT position, VARTYPE type, VARIANT& out) const {
  VARIANT* argument = nullptr;
  UINT index = 0;
  const HRESULT found = Find(position, argument, index);
  if (FAILED(found)) return found;
  VariantInit(&out);
  const HRESULT changed = VariantChangeType(&out, argument, 0, type);
  if (SUCCEEDED(changed)) return S_OK;
  if (argError) *argError = index;
  // Overflow keeps its code; every other conversion failure is reported as a type mismatch.
  return changed == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
}

HRESULT CDispatchArguments::GetLong(UINT position, std::int32_t& value) const {
  VARIANT coerced;
  const HRESULT result = Coerce(position, VT_I4, coerced);
  if (FAILED(result)) return result;
  value = coerced.lVal;
  return S_OK;
}

HRESULT CDispatchArguments::GetString(UINT position, std::string& value, ETextForm form) const {
  VARIANT coerced;
  const HRESULT result = Coerce(position, VT_BSTR, coerced);
  if (FAILED(result)) return result;
  value = TextFromBstr(coerced.bstrVal, form);
  // The coerced BSTR is a copy owned here; value already has its own text.
  VariantClear(&coerced);
  return S_OK;
}

}  // namespace pelmora::ocx
