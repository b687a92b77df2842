// The texts of values on the wire, as an instrument writes them in its replies and reads them
// from a master's write messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zylsim {

enum class Form {
  kFloat,      // free float with a fixed number of decimals: 123.4
  kFive,       // five characters, the point replaced by '-' when negative: 012.3, 012-3
  kPacked4,    // packed IEEE float, '@' and 4 characters (upper 24 bits)
  kPacked6,    // packed IEEE float, '@' and 6 characters (all 32 bits)
  kHex2,       // '>' and at least 2 hex digits, the value 8 bits wide
  kHex4,       // '>' and at least 4 hex digits, 16 bits
  kHex8,       // '>' and 8 hex digits, 32 bits
  kHex,        // '>' and as many hex digits as the value needs, 32 bits
  kString,     // a quote and the text
  kRaw,        // the text as it stands, for peers that must meet unusual replies
  kComposite,  // RS, then the fields separated by US
};

// The name of each form in the configuration file.
const char *FormName(Form form);
std::optional<Form> FormFromName(std::string_view name);

bool IsFloatForm(Form form);
bool IsHexForm(Form form);
bool IsTextForm(Form form);
// Largest value a hex form holds.
uint32_t HexLimit(Form form);

// A value with its wire form: a number, a word or a text, as the form says.
struct Field {
  Form form = Form::kFloat;
  int decimals = 1;  // kFloat only
  double number = 0.0;
  uint32_t word = 0;
  std::string text;
  std::optional<double> min;  // writes outside [min, max] are refused
  std::optional<double> max;
  std::vector<Field> fields;  // kComposite only
};

// Most decimals a free float is printed with.
constexpr int kMaxDecimals = 9;

// The text of the value as it goes in a reply.
std::string FormatField(const Field &field);

// Reads a write text into a copy of `field`. Gives back nothing for a text that the parameter
// cannot take: malformed, out of its range, or not finite. A composite text may carry fewer
// fields than the block; empty fields leave the value as it is.
std::optional<Field> ParseField(const Field &field, std::string_view text);

}  // namespace zylsim
