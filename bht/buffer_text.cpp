#include "bht/buffer_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmora {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t BASE = 62;
constexpr std::uint32_t ROTATIONS[7] = {3, 5, 1, 7, 2, 6, 4};
constexpr char FILLER_SYMBOL = 'A';  // the trailing symbol that marks an odd byte count

// The value of one symbol; bytes outside the alphabet count with their own value.
std::uint32_t SymbolValue(unsigned char symbol) {
  if (symbol >= 'A' && symbol <= 'Z') return symbol - 'A';
  if (symbol >= 'a' && symbol <= 'z') return 26 + (symbol - 'a');
  if (symbol >= '0' && symbol <= '9') return 52 + (symbol - '0');
  return symbol;
}

// The base-62 value of one group: the middle symbol is the most significant digit, the last the
// middle one and the first the least significant.
std::uint32_t DecodeGroup(unsigned char s0, unsigned char s1, unsigned char s2) {
  return BASE * BASE * SymbolValue(s1) + BASE * SymbolValue(s2) + SymbolValue(s0);
}

std::uint16_t RotateLeft(std::uint16_t value, std::uint32_t bits) {
  return static_cast<std::uint16_t>((value << bits) | (value >> (16 - bits)));
}

std::uint16_t RotateRight(std::uint16_t value, std::uint32_t bits) {
  return static_cast<std::uint16_t>((value >> bits) | (value << (16 - bits)));
}

}  // namespace

std::string DecodeBufferText(const std::string& text) {
  const std::size_t len = text.size();
  if (len == 0) return {};
  std::vector<std::uint8_t> a;
  a.reserve(2 * (len / 3));
  for (std::size_t g = 0; g + 3 <= len; g += 3) {
    const std::uint32_t v =
        DecodeGroup(static_cast<unsigned char>(text[g]), static_cast<unsigned char>(text[g + 1]),
                    static_cast<unsigned char>(text[g + 2]));
    a.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    a.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  for (std::size_t n = a.size() > 0 ? a.size() - 1 : 0; n >= 1; --n) {
    const std::uint16_t pair = static_cast<std::uint16_t>((a[n - 1] << 8) | a[n]);
    const std::uint16_t rotated = RotateLeft(pair, ROTATIONS[n % 7]);
    a[n - 1] = static_cast<std::uint8_t>(rotated & 0xFF);
    a[n] = static_cast<std::uint8_t>(rotated >> 8);
  }
  if (len % 3 != 0 && !a.empty()) a.pop_back();
  return std::string(a.rbegin(), a.rend());
}

// The inverse of DecodeBufferText: undoes each of its steps in reverse order.
std::string EncodeBufferText(const std::string& bytes) {
  if (bytes.empty()) return {};
  const bool odd = bytes.size() % 2 != 0;
  std::vector<std::uint8_t> a(bytes.rbegin(), bytes.rend());
  if (odd) a.push_back(0);  // the filler that the decoder drops again
  for (std::size_t n = 1; n < a.size(); ++n) {
    const std::uint16_t pair = static_cast<std::uint16_t>((a[n] << 8) | a[n - 1]);
    const std::uint16_t original = RotateRight(pair, ROTATIONS[n % 7]);
    a[n - 1] = static_cast<std::uint8_t>(original >> 8);
    a[n] = static_cast<std::uint8_t>(original & 0xFF);
  }
  std::string text;
  text.reserve(3 * (a.size() / 2) + 1);
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    const std::uint32_t v = (static_cast<std::uint32_t>(a[i]) << 8) | a[i + 1];
    text.push_back(ALPHABET[v % BASE]);           // least significant, first
    text.push_back(ALPHABET[v / (BASE * BASE)]);  // most significant, middle
    text.push_back(ALPHABET[(v / BASE) % BASE]);  // middle digit, last
  }
  if (odd) text.push_back(FILLER_SYMBOL);
  return text;
}

}  // namespace pelmora
