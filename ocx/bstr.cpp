// BSTR <-> UTF-8 and ANSI code page conversions.
#include "ocx/bstr.h"

#include "platform/text.h"

namespace pelmora::ocx {

// Converts between BSTRs and byte strings, with std::wstring as the step in between. The BSTR and
// UTF-8 calls get explicit lengths instead of looking for a terminator, which is what lets
// embedded NULs through. BstrFromText and TextFromBstr only choose the encoding.
BSTR BstrFromWide(const std::wstring& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR BstrFromAnsi(const std::string& text) { return BstrFromWide(platform::WideFromAnsi(text)); }

BSTR BstrFromUtf8(const std::string& text) {
  // MultiByteToWideChar rejects a zero length, so empty text is answered here, with an allocated
  // empty BSTR that stays distinct from the null of a failed allocation.
  if (text.empty()) return SysAllocString(L"");
  // This first call only measures. With an explicit input length no terminator is counted: the two
  // bytes C5 BC give length 1.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return BstrFromWide(wide);
}

std::wstring WideFromBstr(BSTR text) {
  if (!text) return std::wstring();
  return std::wstring(text, SysStringLen(text));
}

std::string AnsiFromBstr(BSTR text) { return platform::AnsiFromWide(WideFromBstr(text)); }

std::string Utf8FromBstr(BSTR text) {
  const std::wstring wide = WideFromBstr(text);
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

BSTR BstrFromText(const std::string& text, ETextForm form) {
  return form == ETextForm::UTF8 ? BstrFromUtf8(text) : BstrFromAnsi(text);
}

std::string TextFromBstr(BSTR text, ETextForm form) {
  return form == ETextForm::UTF8 ? Utf8FromBstr(text) : AnsiFromBstr(text);
}

}  // namespace pelmora::ocx
