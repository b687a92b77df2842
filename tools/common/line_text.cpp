/*
 * Parses and formats line settings spelled as baud, dash, data bits, parity and stop bits. One
 * table of parities serves the lookup from spelling to letter and from letter to word.
 */
#include "line_text.h"

#include <cctype>
#include <charconv>

namespace zyltools {
namespace {

struct Parity {
  char letter;
  const char *word;
};
constexpr Parity kParities[] = {{'N', "none"}, {'E', "even"}, {'O', "odd"}, {'M', "mark"}, {'S', "space"}};

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string FormError(const std::string &text) {
  return "line '" + text + "' is not of the form 9600-7E1 (baud, data bits, parity N E O M S, stop bits 1 1.5 2)";
}

}  // namespace

std::optional<char> ParityLetter(const std::string &text) {
  const std::string lower = Lower(text);
  for (const Parity &parity : kParities) {
    // The text is lowered first, so "EVEN" matches the word. A single character matches a letter
    // in either case, so "e" gives 'E'.
    if (lower == parity.word || (lower.size() == 1 && std::toupper(static_cast<unsigned char>(lower[0])) == parity.letter))
      return parity.letter;
  }
  return std::nullopt;
}

const char *ParityWord(char letter) {
  for (const Parity &parity : kParities)
    if (parity.letter == letter) return parity.word;
  // An unknown letter gives "?" rather than a null pointer.
  return "?";
}

bool ParseLineText(const std::string &text, LineText *line, std::string *error) {
  const size_t dash = text.find('-');
  long baud = 0;
  // The dash must have a baud before it and at least bits, parity and one stop character after it:
  // "9600-7E" has the dash at 4 and size 7 < 8, so it is rejected.
  if (dash == std::string::npos || dash == 0 || text.size() < dash + 4) {
    *error = FormError(text);
    return false;
  }
  const char *first = text.data();
  // The number must fill everything before the dash, so "96x0-7E1" fails on the end check.
  auto [end, ec] = std::from_chars(first, first + dash, baud);
  // Data bits are one character; any digit 0 to 9 is accepted.
  const char bits = text[dash + 1];
  const std::optional<char> parity = ParityLetter(std::string(1, text[dash + 2]));
  const std::string stop = text.substr(dash + 3);
  if (ec != std::errc() || end != first + dash || !std::isdigit(static_cast<unsigned char>(bits)) || !parity ||
      (stop != "1" && stop != "1.5" && stop != "2")) {
    *error = FormError(text);
    return false;
  }
  *line = LineText{baud, bits - '0', *parity, stop};
  return true;
}

std::string FormatLineText(const LineText &line) {
  // Parity and stop bits are written as stored, so a parsed "19200-8N1.5" comes back the same.
  return std::to_string(line.baud) + "-" + std::to_string(line.dataBits) + line.parity + line.stopBits;
}

}  // namespace zyltools
