// COptionScanner: the one way every pelmora command reads its words. Long options take their
// value as "--name=value" or as the next word; "-h", "-v" and "-q" are the short forms; "--"
// ends the options, so that every later word is an operand (a file named "-x" included).
//
// Threads: an object belongs to the thread that reads the words (the main thread).
#pragma once

#include <string>

namespace pelmora::cli {

class COptionScanner {
 public:
  // argv[0] is the command's own name and is skipped.
  COptionScanner(int argc, char** argv);

  // Moves to the next word; false once every word is read.
  bool Next();
  // The current word is an option ("--name", "--name=value", "-x"), not an operand.
  bool IsOption() const { return option; }
  // The option's name without its value ("--baud" for "--baud=9600"), or the operand.
  const std::string& Word() const { return word; }
  // The option's value: the text after "=", else the next word (consumed). False, with a
  // message in error, when there is none.
  bool TakeValue(std::string& value, std::string& error);
  // For an option that takes no value: false, with a message, when "--name=value" was given.
  bool RefuseValue(std::string& error) const;

 private:
  int argc;
  char** argv;
  int index = 0;
  bool optionsEnded = false;
  bool option = false;
  bool hasInlineValue = false;
  std::string word;
  std::string inlineValue;
};

}  // namespace pelmora::cli
