/*
 * Walks through the argument words with one index that Next and TakeValue share, so a value taken
 * from the next word is not seen again as a word. Next has to return true before the other members
 * are asked.
 */
#include "cli/option_scanner.h"

namespace pelmora::cli {

COptionScanner::COptionScanner(int argc, char** argv) : argc(argc), argv(argv) {}

bool COptionScanner::Next() {
  for (;;) {
    if (++index >= argc) return false;
    const std::string text = argv[index];
    option = false;
    hasInlineValue = false;
    inlineValue.clear();
    if (!optionsEnded && text == "--") {
      optionsEnded = true;
      continue;
    }
    word = text;
    // A lone "-" is an operand.
    if (optionsEnded || text.size() < 2 || text[0] != '-') return true;
    option = true;
    const std::size_t equals = text.find('=');
    // Only the first "=" splits: "--link=a=b" gives the value "a=b". "-x=1" stays whole.
    if (text.rfind("--", 0) == 0 && equals != std::string::npos) {
      word = text.substr(0, equals);
      inlineValue = text.substr(equals + 1);
      hasInlineValue = true;
    }
    return true;
  }
}

bool COptionScanner::TakeValue(std::string& value, std::string& error) {
  if (hasInlineValue) {
    value = inlineValue;
    return true;
  }
  if (index + 1 >= argc) {
    error = "option " + word + " needs a value";
    return false;
  }
  // Taken as it stands, even when it begins with "-".
  value = argv[++index];
  return true;
}

bool COptionScanner::RefuseValue(std::string& error) const {
  if (!hasInlineValue) return true;
  error = "option " + word + " takes no value";
  return false;
}

}  // namespace pelmora::cli
