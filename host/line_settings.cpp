// Line settings as people write them: "9600-7E1".
#include <cctype>
#include <charconv>

#include "zyltorm/host.hpp"

namespace zyltorm {
namespace {

struct ParityName {
  const char *name;
  char letter;
};
// Indexed by the driver's parity code.
constexpr ParityName kParities[] = {{"none", 'N'}, {"odd", 'O'}, {"even", 'E'}, {"mark", 'M'}, {"space", 'S'}};
// Indexed by the driver's stop-bits code.
constexpr const char *kStopBits[] = {"1", "1.5", "2"};

bool ParseNumber(std::string_view text, int64_t *number) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  // from_chars accepts a leading minus, so "-5" parses and is refused later by CheckBaud.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

Error NotALine(const std::string &text) {
  return Error("line '" + text + "' is not of the form 9600-7E1 (baud, data bits, parity N O E M S, stop bits)");
}

}  // namespace

std::optional<uint16_t> ParityOf(std::string_view nameOrLetter) {
  // The code is the index into kParities; a full lowercase name or one letter in either case
  // matches, so "e", "E" and "even" all give 2.
  for (uint16_t code = 0; code < 5; ++code) {
    const ParityName &parity = kParities[code];
    if (nameOrLetter == parity.name ||
        (nameOrLetter.size() == 1 && std::toupper(static_cast<unsigned char>(nameOrLetter[0])) == parity.letter))
      return code;
  }
  return std::nullopt;
}

std::optional<uint16_t> StopBitsOf(std::string_view text) {
  for (uint16_t code = 0; code < 3; ++code)
    if (text == kStopBits[code]) return code;
  return std::nullopt;
}

std::string CheckBaud(int64_t baud) {
  if (baud >= 1 && baud <= UINT16_MAX) return "";
  return "baud rate " + std::to_string(baud) + " does not fit the driver's 16-bit speed field: give 1 to 65535";
}

std::string CheckDataBits(int64_t bits) {
  if (bits >= 5 && bits <= 8) return "";
  return "data bits " + std::to_string(bits) + ": give 5, 6, 7 or 8";
}

LineSettings ParseLineSettings(const std::string &text) {
  // <baud>-<data bits><parity letter><stop bits>, as 9600-7E1 or 19200-8N1.5
  const size_t dash = text.find('-');
  int64_t baud = 0;
  // At least three characters must follow the dash: a data-bits digit, a parity letter and the
  // stop bits.
  if (dash == std::string::npos || !ParseNumber(std::string_view(text).substr(0, dash), &baud) ||
      text.size() < dash + 4 || !std::isdigit(static_cast<unsigned char>(text[dash + 1])))
    throw NotALine(text);
  // Data bits are one digit; in "9600-17E1" the 7 is taken as the parity letter and refused.
  const int dataBits = text[dash + 1] - '0';
  const auto parity = ParityOf(std::string_view(text).substr(dash + 2, 1));
  // Everything after the parity letter is the stop bits, so "8N1.5" gives code 1, and any trailing
  // characters fail the match.
  const auto stopBits = StopBitsOf(std::string_view(text).substr(dash + 3));
  if (!parity || !stopBits) throw NotALine(text);
  // Range checks come after the form is known to be good, so a form error is reported first.
  for (const std::string &refusal : {CheckBaud(baud), CheckDataBits(dataBits)})
    if (!refusal.empty()) throw Error(refusal);
  LineSettings line{};
  line.baudRate = static_cast<uint16_t>(baud);
  line.dataBits = static_cast<uint16_t>(dataBits);
  line.stopBits = *stopBits;
  line.parity = *parity;
  return line;
}

std::string LineSettingsText(const LineSettings &line) {
  // Codes outside the tables show as '?' instead of indexing past them; baud 9600, 7 data bits,
  // parity 2 and stop bits 0 give "9600-7E1".
  const char parity = line.parity < 5 ? kParities[line.parity].letter : '?';
  const char *stop = line.stopBits < 3 ? kStopBits[line.stopBits] : "?";
  return std::to_string(line.baudRate) + "-" + std::to_string(line.dataBits) + parity + stop;
}

}  // namespace zyltorm
