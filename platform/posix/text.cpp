#include "platform/text.h"

#include <array>
#include <cstdint>

namespace pelmora::platform {

namespace {

// Windows-1250, 0x80 to 0xFF. The five bytes the code page leaves undefined map to the C1
// control characters of the same value, as Windows maps them, so that any byte survives a
// round trip.
constexpr std::array<char16_t, 128> CP1250_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 0x98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // 0xA8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // 0xF8
};

constexpr char UNMAPPABLE = '?';

// The code page byte of a code point, or UNMAPPABLE.
char AnsiFromCodePoint(char32_t codePoint) {
  if (codePoint < 0x80) return static_cast<char>(codePoint);
  for (std::size_t i = 0; i < CP1250_HIGH.size(); ++i) {
    if (CP1250_HIGH[i] == codePoint) return static_cast<char>(0x80 + i);
  }
  return UNMAPPABLE;
}

char32_t CodePointFromAnsi(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 ? byte : CP1250_HIGH[byte - 0x80];
}

// The capital of a code page byte; the byte itself when it has none (ß, µ and ˙ have none
// in this code page).
unsigned char UpperAnsi(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
  switch (c) {
    case 0x9A:  // š
    case 0x9C:  // ś
    case 0x9D:  // ť
    case 0x9E:  // ž
    case 0x9F:  // ź
      return c - 0x10;
    case 0xB3:  // ł
      return 0xA3;
    case 0xB9:  // ą
      return 0xA5;
    case 0xBA:  // ş
      return 0xAA;
    case 0xBE:  // ľ
      return 0xBC;
    case 0xBF:  // ż
      return 0xAF;
    default:
      break;
  }
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // ŕ..ţ, except ÷
  return c;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one UTF-8 sequence at `at`; malformed input yields one U+FFFD per bad byte.
char32_t NextUtf8(const std::string& text, std::size_t& at) {
  constexpr char32_t BAD = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t codePoint = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return BAD;
  }
  std::size_t next = at;
  for (int i = 0; i < extra; ++i, ++next) {
    if (next >= text.size()) return BAD;
    const auto byte = static_cast<unsigned char>(text[next]);
    if ((byte & 0xC0) != 0x80) return BAD;
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || IsHighSurrogate(codePoint) ||
      IsLowSurrogate(codePoint)) {
    return BAD;
  }
  at = next;
  return codePoint;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string ToUpperAnsi(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(UpperAnsi(static_cast<unsigned char>(c)));
  return upper;
}

std::wstring WideFromAnsi(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide += static_cast<wchar_t>(CodePointFromAnsi(c));
  return wide;
}

// A surrogate pair (UTF-16 text held in a wider wchar_t) is one character.
std::string AnsiFromWide(const std::wstring& text) {
  std::string ansi;
  ansi.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<char32_t>(text[i]);
    if (IsHighSurrogate(c) && i + 1 < text.size() &&
        IsLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
      ++i;
    }
    ansi += AnsiFromCodePoint(c);
  }
  return ansi;
}

std::string AnsiFromUtf8(const std::string& utf8) {
  std::string ansi;
  ansi.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) ansi += AnsiFromCodePoint(NextUtf8(utf8, at));
  return ansi;
}

std::string Utf8FromAnsi(const std::string& ansi) {
  std::string utf8;
  utf8.reserve(ansi.size() * 2);
  for (char c : ansi) AppendUtf8(utf8, CodePointFromAnsi(c));
  return utf8;
}

// Runs on any thread. The system's names are UTF-8, and so are the line's: nothing changes.
bool LineTextFromUtf8(const std::string& utf8, std::string& line) {
  line = utf8;
  return true;
}

// Runs on any thread.
std::string Utf8FromLineText(const std::string& line) { return line; }

}  // namespace pelmora::platform
