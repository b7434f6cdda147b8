/*
 * Makes text from a peer or a user printable and cuts it to a number of terminal cells. Printable
 * lets SequenceLength judge each byte outside ASCII and escapes what does not pass. The width and
 * fitting functions count the bytes that are not UTF-8 continuations, so they expect well-formed
 * text such as Printable returns.
 */
#include "cli/printable.h"

#include <cstdint>
#include <cstdio>

namespace pelmora::cli {

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t SequenceLength(const std::string& text, std::size_t at, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t lowest = 0;
  // C0 and C1 could only begin overlong forms of ASCII, and leads from F5 up would exceed
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, lowest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 a three-byte form must reach, and is refused as
  // overlong; ED A0 80 gives the surrogate 0xD800.
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

void AppendEscaped(std::string& shown, unsigned char c) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
  shown += escaped;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string shown;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        AppendEscaped(shown, c);
      } else {
        shown += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = SequenceLength(text, at, codePoint);
    if (length == 0) {
      AppendEscaped(shown, c);
      // Only one byte is consumed, so a valid character right after a stray byte still passes.
      ++at;
    } else if (codePoint <= 0x9F) {  // a C1 control written in UTF-8
      for (std::size_t i = 0; i < length; ++i) {
        AppendEscaped(shown, static_cast<unsigned char>(text[at + i]));
      }
      at += length;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

std::size_t DisplayWidth(const std::string& text) {
  std::size_t cells = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++cells;
  }
  return cells;
}

std::string FitLeft(const std::string& text, std::size_t cells) {
  if (DisplayWidth(text) <= cells) return text;
  if (cells <= 3) return std::string(cells, '.');
  // Keep the last cells - 3 characters.
  std::size_t keep = cells - 3;
  std::size_t at = text.size();
  // Going backwards, a character counts at its first byte, so the cut never splits one.
  while (at > 0 && keep > 0) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --keep;
  }
  return "..." + text.substr(at);
}

std::string FitRight(const std::string& text, std::size_t cells) {
  if (DisplayWidth(text) <= cells) return text;
  if (cells <= 3) return std::string(cells, '.');
  std::size_t keep = cells - 3;
  std::size_t at = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      // Stopping only at the next first byte keeps the last character's continuation bytes with
      // it. In 6 cells, "abcdefgh" keeps three letters: "abc...".
      if (keep == 0) break;
      --keep;
    }
    ++at;
  }
  return text.substr(0, at) + "...";
}

}  // namespace pelmora::cli
