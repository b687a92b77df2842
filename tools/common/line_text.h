// Line settings as a user spells them on the command line, the same in every
// tool: "9600-7E1" at once, and parity as a letter (N E O M S) or a word (none
// even odd mark space).
#pragma once

#include <optional>
#include <string>

namespace zyltools {

struct LineText {
  long baud = 9600;
  int dataBits = 7;
  char parity = 'E';          // N, E, O, M or S
  std::string stopBits = "1";  // "1", "1.5" or "2"
};

// The parity letter of a spelling, either case; nothing for an unknown one.
std::optional<char> ParityLetter(const std::string &text);
// The word for a parity letter ("even" for 'E').
const char *ParityWord(char letter);

// "<baud>-<data bits><parity letter><stop bits>", as 9600-7E1 or 19200-8N1.5.
// False with a message that shows the form.
bool ParseLineText(const std::string &text, LineText *line, std::string *error);
std::string FormatLineText(const LineText &line);

}  // namespace zyltools
