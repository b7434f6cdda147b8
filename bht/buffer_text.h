// The BHTBuffer text: record bytes for a buffer send, written by the host as text.
//
// Every two bytes become a group of three symbols of a 62-symbol alphabet, and the bits of
// neighbouring bytes are exchanged first, so that the text shows no pattern of the data.
// Pure functions: any thread.
//
// Tables (shared by EncodeBufferText and DecodeBufferText):
//   symbol values  "A".."Z" = 0..25, "a".."z" = 26..51, "0".."9" = 52..61. Any other byte
//                  counts with its own value (0..255), so that no input is refused; the
//                  encoder only ever writes the 62 alphabet symbols.
//   digit order    a group s0 s1 s2 is the base-62 number 3844 * s1 + 62 * s2 + s0
//                  (the middle symbol is the most significant digit, the first the least).
//   rotations      the pair at positions (n - 1, n) of the exchanged bytes is rotated left by
//                  ROTATIONS[n % 7] bits, ROTATIONS = {3, 5, 1, 7, 2, 6, 4}.
//
// Decoding a text of len symbols: each full group g gives the two bytes (v >> 8) & 0xFF and
// v & 0xFF of its value v (only the low 16 bits count); then, from the end towards the start,
// each pair (n - 1, n) read as the 16-bit number 256 * p + c is rotated left by ROTATIONS[n % 7]
// and stored back low byte at n - 1, high byte at n; when len is not a multiple of 3 the last
// byte is dropped; the result is read backwards. 3g symbols give 2g bytes, 3g + 1 or 3g + 2
// symbols give 2g - 1 bytes (one or two unfilled trailing symbols are ignored).
//
// Encoding is the exact inverse: an even number 2g of bytes gives 3g symbols, an odd number
// 2g - 1 gives 3g + 1 symbols (the last group carries one filler byte, announced by one trailing
// symbol "A"). DecodeBufferText(EncodeBufferText(b)) == b for every byte string b.
#pragma once

#include <string>

namespace pelmora {

// Pure functions, callable from any thread. Both strings may hold any byte values.
std::string DecodeBufferText(const std::string& text);
std::string EncodeBufferText(const std::string& bytes);

}  // namespace pelmora
