/*
 * Reads a plant of instruments from parsed JSON into Plant, Instrument, Parameter and Field
 * values, checking each object against its known keys and value types. Every refusal throws
 * ConfigError prefixed with the object's place, such as instruments[0].parameters[2].
 * LoadPlantFile reads and parses a file and turns a JSON syntax error into a line and column.
 * LoadPlant walks instruments, then parameters, then the members of composite values, and checks
 * tracking targets only once a whole instrument is read. PlantToJson writes the same schema back
 * with current values, so a dump can be reloaded as a configuration, and Plant::Advance moves
 * tracking parameters toward their targets.
 */
#include "plant.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>

namespace zylsim {

namespace {

using nlohmann::json;

// Longest text a string or raw value may have in the configuration.
constexpr size_t kMaxConfigText = 4096;
// Longest reply block a parameter may ask for; a master's receive buffer is 2 KiB.
constexpr size_t kMaxBlockSetting = 4096;

// One object of the document with its place, for messages that say where the fault is.
class Node {
 public:
  // Holds a reference to the JSON value, so the document must outlive the Node; anything but an
  // object is refused at once.
  Node(const json &value, std::string where) : value_(value), where_(std::move(where)) {
    if (!value_.is_object()) Fail("must be an object");
  }

  // The place comes first, e.g. "instruments[1]: 'group' must be a string".
  [[noreturn]] void Fail(const std::string &what) const { throw ConfigError(where_ + ": " + what); }

  // Refuses keys outside `known`: a misspelt option must not pass silently.
  void OnlyKeys(std::initializer_list<const char *> known) const {
    // Every key present must be in `known`, but missing keys are not checked here; each reader
    // decides which keys are required.
    for (const auto &item : value_.items()) {
      bool found = std::any_of(known.begin(), known.end(),
                               [&](const char *key) { return item.key() == key; });
      if (!found) Fail("unknown key '" + item.key() + "'");
    }
  }

  bool Has(const char *key) const { return value_.contains(key); }
  const json &At(const char *key) const { return value_.at(key); }
  const std::string &where() const { return where_; }

  std::string Text(const char *key) const {
    if (!Has(key) || !At(key).is_string()) Fail(std::string("'") + key + "' must be a string");
    return At(key).get<std::string>();
  }

  char Character(const char *key) const {
    std::string text = Text(key);
    // 0x21 to 0x7E is printable ASCII without the blank, so space, control characters and any
    // multi-byte character are refused.
    if (text.size() != 1 || text[0] < 0x21 || text[0] > 0x7E)
      Fail(std::string("'") + key + "' must be one printable character other than a blank");
    return text[0];
  }

  double Number(const char *key, double fallback) const {
    if (!Has(key)) return fallback;
    if (!At(key).is_number()) Fail(std::string("'") + key + "' must be a number");
    double value = At(key).get<double>();
    if (!std::isfinite(value)) Fail(std::string("'") + key + "' must be finite");
    return value;
  }

  std::optional<double> OptionalNumber(const char *key) const {
    if (!Has(key)) return std::nullopt;
    return Number(key, 0.0);
  }

  long long Integer(const char *key, long long fallback, long long low, long long high) const {
    if (!Has(key)) return fallback;
    const json &item = At(key);
    // Only integer JSON numbers pass, so 3.0 is refused even though it is whole; the bounds are
    // inclusive.
    if (!item.is_number_integer() || item.get<long long>() < low || item.get<long long>() > high)
      Fail(std::string("'") + key + "' must be a whole number from " + std::to_string(low) +
           " to " + std::to_string(high));
    return item.get<long long>();
  }

  bool Flag(const char *key, bool fallback) const {
    if (!Has(key)) return fallback;
    if (!At(key).is_boolean()) Fail(std::string("'") + key + "' must be true or false");
    return At(key).get<bool>();
  }

 private:
  const json &value_;
  std::string where_;
};

uint32_t ReadWord(const Node &node, Form form) {
  if (!node.Has("value")) return 0;
  const json &item = node.At("value");
  uint64_t word = 0;
  bool ok = false;
  // Negative integers and non-integer numbers fall through with ok still false and are refused
  // below.
  if (item.is_number_integer() && item.get<long long>() >= 0) {
    word = item.get<uint64_t>();
    ok = true;
  } else if (item.is_string()) {
    // "0x00D2": JSON has no hex numbers, and status words read better in hex.
    const std::string text = item.get<std::string>();
    // The text must be 0x or 0X followed by one to eight hex digits, so std::stoull below cannot
    // overflow and sees only hex digits; "0x00D2" reads as 210.
    if (text.size() > 2 && text.size() <= 10 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X') &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
      word = std::stoull(text.substr(2), nullptr, 16);
      ok = true;
    }
  }
  // The limit comes from the form, so a word too wide for its form is refused even when it is well
  // written.
  if (!ok || word > HexLimit(form))
    node.Fail("'value' must be a whole number (or \"0x...\") from 0 to " +
              std::to_string(HexLimit(form)));
  return static_cast<uint32_t>(word);
}

// A JSON text's characters up to U+00FF as one byte each, so that a plant can
// hold the 8-bit text of an instrument on an 8-bit line ("\u00b0C" is the two
// bytes B0 43). Nothing for a character above U+00FF. JSON texts are valid UTF-8.
std::optional<std::string> BytesOfText(const std::string &text) {
  // UTF-8 lead bytes C2 and C3 begin exactly the characters U+0080 to U+00FF; any other lead of
  // 0x80 or more means a character this conversion cannot hold as one byte.
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      bytes.push_back(text[i]);
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      // The low two bits of the lead become the byte's top two bits and the continuation gives the
      // low six: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<uint8_t>(text[++i]) & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

// The other way, for the dump: each byte as the character of its number.
std::string TextOfBytes(const std::string &bytes) {
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      // This inverts BytesOfText: 0xB0 becomes C2 B0 and 0xE9 becomes C3 A9, so a dumped text
      // reloads to the same bytes.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

std::string ReadText(const Node &node, Form form) {
  if (!node.Has("value")) return std::string();
  const std::optional<std::string> bytes = BytesOfText(node.Text("value"));
  if (!bytes) node.Fail("'value' holds a character above U+00FF: each character is one byte on the line");
  const std::string &text = *bytes;
  // The length limit counts bytes after conversion, that is, characters on the line.
  if (text.size() > kMaxConfigText)
    node.Fail("'value' is longer than " + std::to_string(kMaxConfigText) + " characters");
  // Only the string form refuses control bytes (below 0x20, and 0x7F); bytes of 0x80 and above
  // pass, and other text forms keep control bytes.
  if (form == Form::kString) {
    for (char c : text)
      if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
        node.Fail("a string value holds no control characters");
  }
  return text;
}

// Declared ahead because ReadMembers and ReadField call each other for composite blocks.
Field ReadField(const Node &node, bool member);

// "line:column" of the byte at `offset` (counted from 1, as the parser counts),
// as editors show it.
std::string TextPlace(const std::string &text, size_t offset) {
  size_t line = 1, column = 1;
  // Counts the bytes before `offset`: with text "{\n  x" and offset 4, one newline and two columns
  // are passed, giving "2:2".
  for (size_t i = 0; i + 1 < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

// The parser's own words without its prefix and its count of bytes, which the
// line and column replace.
std::string ParseProblem(const json::parse_error &error) {
  std::string what = error.what();
  // Drops everything up to the ": " after "parse error", which includes the library's exception
  // tag and its own position, then the generic syntax-error prefix, leaving just the specific
  // complaint.
  const size_t colon = what.find(": ", what.find("parse error"));
  if (colon != std::string::npos) what = what.substr(colon + 2);
  const std::string noise = "syntax error while parsing value - ";
  if (what.compare(0, noise.size(), noise) == 0) what = what.substr(noise.size());
  return what;
}

std::vector<Field> ReadMembers(const Node &node) {
  if (!node.Has("fields") || !node.At("fields").is_array()) node.Fail("'fields' must be an array");
  std::vector<Field> fields;
  size_t index = 0;
  for (const json &item : node.At("fields")) {
    Node member(item, node.where() + ".fields[" + std::to_string(index++) + "]");
    fields.push_back(ReadField(member, true));
    // Keys are checked after the member is read, so a bad form is reported before an unknown key;
    // members take no parameter-level keys.
    member.OnlyKeys({"form", "decimals", "value", "min", "max"});
  }
  return fields;
}

Field ReadField(const Node &node, bool member) {
  Field field;
  std::string name = node.Text("form");
  std::optional<Form> form = FormFromName(name);
  if (!form) node.Fail("unknown form '" + name + "'");
  // `member` is true only inside ReadMembers, so composites nest exactly one level.
  if (member && *form == Form::kComposite) node.Fail("a composite block cannot hold another");
  field.form = *form;
  if (field.form != Form::kFloat && node.Has("decimals"))
    node.Fail("'decimals' is for the float form only");
  // The default of 1 decimal applies to every form, even though only the float form may state it.
  field.decimals = static_cast<int>(node.Integer("decimals", 1, 0, kMaxDecimals));
  if (field.form == Form::kComposite) {
    if (node.Has("value")) node.Fail("a composite block has 'fields', not a 'value'");
    field.fields = ReadMembers(node);
  } else if (IsFloatForm(field.form)) {
    field.number = node.Number("value", 0.0);
  } else if (IsHexForm(field.form)) {
    field.word = ReadWord(node, field.form);
  } else {
    field.text = ReadText(node, field.form);
  }
  // Any min or max stays optional, so absence is kept apart from a limit of zero.
  if ((node.Has("min") || node.Has("max")) && !IsFloatForm(field.form) && !IsHexForm(field.form))
    node.Fail("'min' and 'max' are for numeric forms only");
  field.min = node.OptionalNumber("min");
  field.max = node.OptionalNumber("max");
  return field;
}

Track ReadTrack(const Node &parent) {
  Node node(parent.At("track"), parent.where() + ".track");
  node.OnlyKeys({"target", "rate", "noise"});
  Track track;
  track.target = node.Text("target");
  // Absent rate and noise keep Track's own defaults, passed in as fallbacks.
  track.rate = node.Number("rate", track.rate);
  track.noise = node.Number("noise", track.noise);
  if (track.rate < 0 || track.noise < 0) node.Fail("'rate' and 'noise' may not be negative");
  return track;
}

Parameter ReadParameter(const Node &node) {
  node.OnlyKeys({"mnemonic", "channel", "form", "decimals", "value", "fields", "min", "max",
                 "writable", "max_block", "headers", "bare", "track"});
  Parameter parameter;
  parameter.mnemonic = node.Text("mnemonic");
  // Unlike Character, a mnemonic may contain a blank: each of its two bytes only has to lie within
  // 0x20 to 0x7E.
  if (parameter.mnemonic.size() != 2 ||
      std::any_of(parameter.mnemonic.begin(), parameter.mnemonic.end(),
                  [](char c) { return c < 0x20 || c > 0x7E; }))
    node.Fail("'mnemonic' must be two printable characters");
  if (node.Has("channel")) parameter.channel = node.Character("channel");
  parameter.value = ReadField(node, false);
  // A parameter is writable unless the configuration says false.
  parameter.writable = node.Flag("writable", true);
  parameter.max_block = static_cast<size_t>(node.Integer("max_block", 0, 0, kMaxBlockSetting));
  // headers is set only when present, so an unset value keeps its meaning of headers only on split
  // replies.
  if (node.Has("headers")) parameter.headers = node.Flag("headers", false);
  parameter.bare = node.Flag("bare", false);
  if (node.Has("track")) {
    if (!IsFloatForm(parameter.value.form)) node.Fail("only a float parameter can track another");
    parameter.track = ReadTrack(node);
  }
  return parameter;
}

// Runs after all parameters are read, so a parameter may track one listed after it.
void CheckTracks(const Node &node, Instrument &instrument) {
  for (Parameter &parameter : instrument.parameters) {
    if (!parameter.track) continue;
    const Parameter *target = instrument.Find(parameter.channel, parameter.track->target);
    // The target must exist on the same channel, be of a float form and not be the parameter
    // itself.
    if (target == nullptr || !IsFloatForm(target->value.form) || target == &parameter)
      node.Fail("parameter " + parameter.mnemonic + " tracks '" + parameter.track->target +
                "', which is not another float parameter of the same channel");
  }
}

Instrument ReadInstrument(const Node &node) {
  node.OnlyKeys({"group", "unit", "parameters"});
  Instrument instrument;
  instrument.group = node.Character("group");
  instrument.unit = node.Character("unit");
  if (!node.Has("parameters") || !node.At("parameters").is_array())
    node.Fail("'parameters' must be an array");
  size_t index = 0;
  for (const json &item : node.At("parameters")) {
    Node parameter_node(item, node.where() + ".parameters[" + std::to_string(index++) + "]");
    Parameter parameter = ReadParameter(parameter_node);
    // A mnemonic may repeat on different channels (the demo has PV with and without channel 2),
    // but never on the same one.
    if (instrument.Find(parameter.channel, parameter.mnemonic) != nullptr)
      parameter_node.Fail("parameter " + parameter.mnemonic + " appears twice");
    instrument.parameters.push_back(std::move(parameter));
  }
  CheckTracks(node, instrument);
  return instrument;
}

json FieldToJson(const Field &field) {
  json out;
  out["form"] = FormName(field.form);
  if (field.form == Form::kFloat) out["decimals"] = field.decimals;
  if (field.form == Form::kComposite) {
    out["fields"] = json::array();
    for (const Field &member : field.fields) out["fields"].push_back(FieldToJson(member));
  } else if (IsFloatForm(field.form)) {
    out["value"] = field.number;
  } else if (IsHexForm(field.form)) {
    // Words are written as plain numbers, which ReadWord also accepts.
    out["value"] = field.word;
  } else {
    out["value"] = TextOfBytes(field.text);
  }
  if (field.min) out["min"] = *field.min;
  if (field.max) out["max"] = *field.max;
  return out;
}

json ParameterToJson(const Parameter &parameter) {
  // Parameter keys sit beside the field's keys in one object, matching the flat key list
  // ReadParameter accepts.
  json out = FieldToJson(parameter.value);
  out["mnemonic"] = parameter.mnemonic;
  if (parameter.channel) out["channel"] = std::string(1, *parameter.channel);
  out["writable"] = parameter.writable;
  if (parameter.max_block != 0) out["max_block"] = parameter.max_block;
  // Written only when set, so reloading a dump keeps an unset headers unset.
  if (parameter.headers) out["headers"] = *parameter.headers;
  if (parameter.bare) out["bare"] = true;
  if (parameter.track) {
    out["track"] = {{"target", parameter.track->target},
                    {"rate", parameter.track->rate},
                    {"noise", parameter.track->noise}};
  }
  return out;
}

double UniformSigned(std::mt19937_64 &random) {
  // The top 53 bits scaled by 2^-52 lie in [0, 2), so the result lies in [-1, 1).
  return static_cast<double>(random() >> 11) * 0x1p-52 - 1.0;
}

Field FloatField(double value, int decimals) {
  Field field;
  field.form = Form::kFloat;
  field.decimals = decimals;
  field.number = value;
  return field;
}

Field WordField(Form form, uint32_t word) {
  Field field;
  field.form = form;
  field.word = word;
  return field;
}

Field TextField(std::string text) {
  Field field;
  field.form = Form::kString;
  field.text = std::move(text);
  return field;
}

Parameter MakeParameter(const char *mnemonic, Field value, bool writable) {
  Parameter parameter;
  parameter.mnemonic = mnemonic;
  parameter.value = std::move(value);
  parameter.writable = writable;
  return parameter;
}

}  // namespace

Parameter *Instrument::Find(std::optional<char> channel, std::string_view mnemonic) {
  for (Parameter &parameter : parameters)
    if (parameter.channel == channel && parameter.mnemonic == mnemonic) return &parameter;
  return nullptr;
}

Instrument *Plant::Find(char group, char unit) {
  for (Instrument &instrument : instruments)
    if (instrument.group == group && instrument.unit == unit) return &instrument;
  return nullptr;
}

void Plant::Advance(double seconds, std::mt19937_64 &noise) {
  // A negative gap counts as zero and a gap longer than one second counts as one.
  double share = std::min(1.0, std::max(0.0, seconds));
  for (Instrument &instrument : instruments) {
    for (Parameter &parameter : instrument.parameters) {
      if (!parameter.track) continue;
      const Parameter *target = instrument.Find(parameter.channel, parameter.track->target);
      if (target == nullptr) continue;
      double &value = parameter.value.number;
      // Covers rate times the clamped time of the remaining distance, never more than all of it:
      // value 20, target 150, rate 0.2 and 0.5 s give 20 + 130 × 0.1 = 33.
      value += (target->value.number - value) * std::min(1.0, parameter.track->rate * share);
      // Noise is added after the step, up to the noise setting either way, even when the step
      // reached the target.
      value += parameter.track->noise * UniformSigned(noise);
    }
  }
}

Plant LoadPlant(const json &document) {
  Node root(document, "configuration");
  // A dump carries the counters beside the instruments; they are not configuration.
  root.OnlyKeys({"instruments", "counters"});
  if (!root.Has("instruments") || !root.At("instruments").is_array())
    root.Fail("'instruments' must be an array");
  Plant plant;
  size_t index = 0;
  for (const json &item : root.At("instruments")) {
    Node node(item, "instruments[" + std::to_string(index++) + "]");
    Instrument instrument = ReadInstrument(node);
    // Two instruments may share a group or a unit but not both.
    if (plant.Find(instrument.group, instrument.unit) != nullptr)
      node.Fail(std::string("group '") + instrument.group + "' unit '" + instrument.unit +
                "' appears twice");
    plant.instruments.push_back(std::move(instrument));
  }
  return plant;
}

Plant LoadPlantFile(const std::string &path) {
  std::error_code unreadable;
  // The error_code overload keeps this check from throwing, so a folder gets its own message
  // before any attempt to read it.
  if (std::filesystem::is_directory(path, unreadable)) throw ConfigError(path + ": is a folder, not a file");
  std::ifstream in(path);
  if (!in) throw ConfigError(path + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return LoadPlant(json::parse(text));
  } catch (const json::parse_error &error) {
    // error.byte counts from 1, which TextPlace turns into the line and column an editor shows.
    throw ConfigError(path + ":" + TextPlace(text, error.byte) + ": not valid JSON: " +
                      ParseProblem(error));
  }
}

Plant DemoPlant() {
  Instrument controller;
  controller.group = '0';
  controller.unit = '1';
  // The read-only PV starts at 20.0 and follows SL at 0.2 of the distance per second with noise of
  // up to 0.05.
  Parameter pv = MakeParameter("PV", FloatField(20.0, 1), false);
  pv.track = Track{"SL", 0.2, 0.05};
  controller.parameters.push_back(pv);
  Parameter sl = MakeParameter("SL", FloatField(150.0, 1), true);
  sl.value.min = -100.0;
  sl.value.max = 1000.0;
  controller.parameters.push_back(sl);
  controller.parameters.push_back(MakeParameter("SW", WordField(Form::kHex4, 0x0001), false));
  controller.parameters.push_back(MakeParameter("OS", WordField(Form::kHex8, 0x000000F0), true));
  controller.parameters.push_back(MakeParameter("ID", TextField("demo loop 1"), true));
  Field block;
  block.form = Form::kComposite;
  block.fields = {WordField(Form::kHex4, 0x0002), FloatField(35.5, 2), TextField("auto")};
  controller.parameters.push_back(MakeParameter("BL", block, true));
  // Its channel of '2' sets it apart from the channel-less PV above, so both are found separately.
  Parameter second_pv = MakeParameter("PV", FloatField(45.25, 2), false);
  second_pv.channel = '2';
  controller.parameters.push_back(second_pv);

  Instrument small;
  small.group = '0';
  small.unit = '2';
  // Starts as a float field so number and decimals are set, then takes the five-character form.
  Field five = FloatField(12.3, 1);
  five.form = Form::kFive;
  small.parameters.push_back(MakeParameter("PV", five, false));
  Field packed = FloatField(1.0, 1);
  packed.form = Form::kPacked6;
  small.parameters.push_back(MakeParameter("SL", packed, true));

  Plant plant;
  plant.instruments = {controller, small};
  return plant;
}

json PlantToJson(const Plant &plant) {
  json instruments = json::array();
  for (const Instrument &instrument : plant.instruments) {
    json parameters = json::array();
    for (const Parameter &parameter : instrument.parameters)
      parameters.push_back(ParameterToJson(parameter));
    instruments.push_back({{"group", std::string(1, instrument.group)},
                           {"unit", std::string(1, instrument.unit)},
                           {"parameters", parameters}});
  }
  // Counters are not written here; LoadPlant still accepts a counters key, which a dump places
  // beside the instruments.
  return json{{"instruments", instruments}};
}

}  // namespace zylsim
