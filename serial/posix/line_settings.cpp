/*
 * Parses a mode string word by word: a word is split at its first equals sign, its key picks a
 * strict value parser, and the first refusal ends the parse. Results collect in a local record
 * that is copied to the caller only after the whole string has passed.
 */
#include "serial/posix/line_settings.h"

#include <cctype>
#include <sstream>

namespace pelmora {

namespace {
constexpr long MAX_BAUD_RATE = 4000000;

std::string Lower(std::string text) {
  // Without the unsigned char cast, a negative char would be undefined behaviour in tolower.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ParseNumber(const std::string& text, long low, long high, int& value) {
  // Nine digits stay below 1000000000, so neither the sum nor the int cast can overflow; leading
  // zeros count, so "0000009600" is refused.
  if (text.empty() || text.size() > 9) return false;
  long number = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    number = number * 10 + (c - '0');
  }
  if (number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

bool ParseParity(const std::string& text, char& parity) {
  if (text.size() != 1) return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (std::string("NOEMS").find(letter) == std::string::npos) return false;
  parity = letter;
  return true;
}

bool ParseStop(const std::string& text, int& stopCode) {
  // The text must match exactly: "1.0" is refused.
  if (text == "1")
    stopCode = 0;
  else if (text == "1.5")
    stopCode = 1;
  else if (text == "2")
    stopCode = 2;
  else
    return false;
  return true;
}
}  // namespace

// Any thread.
bool ParseModeString(const std::string& mode, CLineSettings& settings) {
  CLineSettings parsed;
  bool seenBaud = false, seenParity = false, seenData = false, seenStop = false;
  std::istringstream words(mode);
  std::string word;
  while (words >> word) {
    const std::size_t equals = word.find('=');
    // Spaces around the sign fail here: "baud = 9600" yields the bare word "baud".
    if (equals == std::string::npos) return false;
    const std::string key = Lower(word.substr(0, equals));
    const std::string value = word.substr(equals + 1);
    // Stays false for an unknown or repeated key, since neither enters a branch below.
    bool ok = false;
    if (key == "baud" && !seenBaud) {
      ok = seenBaud = ParseNumber(value, 1, MAX_BAUD_RATE, parsed.baudRate);
    } else if (key == "parity" && !seenParity) {
      ok = seenParity = ParseParity(value, parsed.parity);
    } else if (key == "data" && !seenData) {
      ok = seenData = ParseNumber(value, 5, 8, parsed.dataBits);
    } else if (key == "stop" && !seenStop) {
      ok = seenStop = ParseStop(value, parsed.stopCode);
    }
    if (!ok) return false;
  }
  if (!(seenBaud && seenParity && seenData && seenStop)) return false;
  settings = parsed;
  return true;
}

}  // namespace pelmora
