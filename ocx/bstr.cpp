// BSTR <-> ANSI code page conversions.
#include "ocx/bstr.h"

#include "platform/text.h"

namespace pelmora::ocx {

// Empty text still yields an allocated, zero-length BSTR, so null means only a failed allocation.
BSTR BstrFromWide(const std::wstring& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR BstrFromAnsi(const std::string& text) { return BstrFromWide(platform::WideFromAnsi(text)); }

BSTR BstrFromUtf8(const std::string& text) {
  // MultiByteToWideChar rejects a zero input length, so empty text must not reach it.
  if (text.empty()) return SysAllocString(L"");
  // This call only measures: the bytes C5 BC give length 1, no terminator counted.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return BstrFromWide(wide);
}

std::wstring WideFromBstr(BSTR text) {
  if (!text) return std::wstring();
  // The stored length is used, so an embedded NUL does not cut the text.
  return std::wstring(text, SysStringLen(text));
}

std::string AnsiFromBstr(BSTR text) { return platform::AnsiFromWide(WideFromBstr(text)); }

}  // namespace pelmora::ocx
