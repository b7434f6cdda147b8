// Names chosen by a peer or a user, made safe to print on a terminal.
//
// Threads: pure functions, for any thread.
#pragma once

#include <string>

namespace pelmora::cli {

// Every control character is written as \xHH: the C0 controls and DEL, the C1
// controls (U+0080 ... U+009F, CSI among them) and every byte that is not part of a
// well-formed UTF-8 sequence (a lone 0x9B is CSI to an 8-bit terminal). Other UTF-8 text
// passes as it is, so a name cannot steer the terminal.
std::string Printable(const std::string& text);

// How many terminal cells text takes, counting one per UTF-8 character.
std::size_t DisplayWidth(const std::string& text);

// text cut to at most cells cells, on a character boundary, with "..." marking
// the cut (on the left: the end of a name tells it apart best).
std::string FitLeft(const std::string& text, std::size_t cells);

// text cut to at most cells cells on the right, "..." marking the cut.
std::string FitRight(const std::string& text, std::size_t cells);

}  // namespace pelmora::cli
