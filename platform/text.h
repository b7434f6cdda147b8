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

// Names that the protocols carry on the serial line (file names, transmission names) are 8-bit
// text: on Windows in the ANSI code page, elsewhere in UTF-8 (the system's own names). Inside,
// every name and path is UTF-8. False, with line empty, when a character of the name has no
// form in the line's text (the name cannot be sent as it is).
bool LineTextFromUtf8(const std::string& utf8, std::string& line);
// A name as it came over the line, as UTF-8.
std::string Utf8FromLineText(const std::string& line);

}  // namespace pelmora::platform
