// Strings across the automation boundary: BSTRs outside; inside, UTF-8 for names and paths, and
// 8-bit ANSI code page text for the data that crosses the line as bytes (BHTBuffer).
//
// Threads: any; a CBstr belongs to the thread that holds it.
#pragma once

#include <string>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

enum class ETextForm { UTF8, ANSI };

// A new BSTR (the caller frees it); null when memory runs out.
BSTR BstrFromAnsi(const std::string& text);
BSTR BstrFromUtf8(const std::string& text);  // names, paths and the module's own texts
BSTR BstrFromWide(const std::wstring& text);
// A null BSTR is the empty string; embedded NULs are kept.
std::string AnsiFromBstr(BSTR text);
std::string Utf8FromBstr(BSTR text);
BSTR BstrFromText(const std::string& text, ETextForm form);
std::string TextFromBstr(BSTR text, ETextForm form);
std::wstring WideFromBstr(BSTR text);

// Owns one BSTR.
class CBstr {
 public:
  CBstr() = default;
  explicit CBstr(BSTR adopted) : value(adopted) {}
  ~CBstr() { SysFreeString(value); }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;

  BSTR Get() const { return value; }
  BSTR* Receive() {
    SysFreeString(value);
    value = nullptr;
    return &value;
  }
  BSTR Detach() {
    BSTR out = value;
    value = nullptr;
    return out;
  }

 private:
  BSTR value = nullptr;
};

}  // namespace pelmora::ocx
