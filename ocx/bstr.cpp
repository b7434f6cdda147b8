// BSTR <-> ANSI code page conversions.
#include "ocx/bstr.h"

#include "platform/text.h"

namespace pelmora::ocx {

BSTR BstrFromWide(const std::wstring& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR BstrFromAnsi(const std::string& text) { return BstrFromWide(platform::WideFromAnsi(text)); }

std::wstring WideFromBstr(BSTR text) {
  if (!text) return std::wstring();
  return std::wstring(text, SysStringLen(text));
}

std::string AnsiFromBstr(BSTR text) { return platform::AnsiFromWide(WideFromBstr(text)); }

}  // namespace pelmora::ocx
