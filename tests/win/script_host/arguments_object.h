// CArgumentsObject: WScript.Arguments, the command line after the script's name:
// Arguments(i) or Arguments.Item(i) (zero-based), Arguments.Count and Arguments.length.
//
// Thread rule: made and called on the host's thread only.
#pragma once

#include <string>
#include <vector>

#include "tests/win/script_host/dispatch_object.h"

namespace pelmora::script_host {

class CArgumentsObject : public CDispatchObject {
 public:
  explicit CArgumentsObject(std::vector<std::wstring> arguments);
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT*) override;
  // The argument at index as a new BSTR in result; DISP_E_BADINDEX outside the list.
  HRESULT Item(long index, VARIANT* result) const;

 private:
  std::vector<std::wstring> arguments;
};

}  // namespace pelmora::script_host
