// Reading and writing one long property of a control through its IDispatch, by name, as any
// automation client does. A refused write comes back with the text to show the user.
//
// Threads: the host's thread, the apartment of the page and the controls it edits.
#pragma once

#include <string>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

struct CPropertyWrite {
  HRESULT result = E_FAIL;
  std::wstring error;  // what went wrong, for the user; empty on success
};

HRESULT GetLongProperty(IDispatch* object, const wchar_t* name, long* value);
CPropertyWrite PutLongProperty(IDispatch* object, const wchar_t* name, long value);

}  // namespace pelmora::ocx
