// CDispatchArguments: the arguments of one IDispatch::Invoke, found by parameter position
// (positional or named) and coerced to the parameter's type.
//
// Threads: the host's thread, inside the Invoke it serves.
#pragma once

#include <cstdint>
#include <string>

#include "ocx/bstr.h"
#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CDispatchArguments {
 public:
  // argError may be null; it receives the index into rgvarg of a refused argument.
  CDispatchArguments(DISPPARAMS* params, UINT* argError);

  // A method call with exactly count parameters; named arguments must name one of them.
  HRESULT ExpectMethod(UINT count);
  // A property read: no arguments at all.
  HRESULT ExpectGet() const;
  // A property write: the single value, named DISPID_PROPERTYPUT (or positional).
  HRESULT ExpectPut() const;

  // The parameter at position (0 = first) coerced to a long or a string. For a property
  // write, position 0 is the new value.
  HRESULT GetLong(UINT position, std::int32_t& value) const;
  // Names and paths come as UTF-8; ETextForm::ANSI for data that crosses the line as bytes.
  HRESULT GetString(UINT position, std::string& value, ETextForm form = ETextForm::UTF8) const;

 private:
  HRESULT Find(UINT position, VARIANT*& argument, UINT& index) const;
  HRESULT Coerce(UINT position, VARTYPE type, VARIANT& out) const;

  DISPPARAMS empty{};
  DISPPARAMS* params;
  UINT* argError;
};

}  // namespace pelmora::ocx
