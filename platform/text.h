// 8-bit text in the system's ANSI code page, and its conversions.
#pragma once

#include <string>

namespace pelmora::platform {

// Upper-cases the ASCII letters and, where the ANSI code page has them, its other letters.
std::string ToUpperAnsi(const std::string& text);

// UTF-16 <-> ANSI code page. On POSIX the "ANSI" code page is Windows-1250, the code page of
// this system's texts; unmappable characters become '?'.
std::wstring WideFromAnsi(const std::string& text);
std::string AnsiFromWide(const std::wstring& text);

// Source texts are UTF-8; the ANSI code page form of a UTF-8 literal.
std::string AnsiFromUtf8(const std::string& utf8);
std::string Utf8FromAnsi(const std::string& ansi);

}  // namespace pelmora::platform
