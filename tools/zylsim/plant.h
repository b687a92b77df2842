// The instruments zylsim plays: who they are on the line, their parameters and values, read
// from a JSON configuration or the built-in demo plant, and written back as JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "value_text.h"

namespace zylsim {

// A numeric parameter that drifts toward another one of the same instrument and channel,
// as a process value follows its set point.
struct Track {
  std::string target;  // mnemonic of the parameter followed
  double rate = 0.2;   // fraction of the distance covered per second
  double noise = 0.0;  // greatest random step per update, either way
};

struct Parameter {
  std::string mnemonic;         // two characters
  std::optional<char> channel;  // none: the parameter is polled without a channel character
  Field value;
  bool writable = true;
  size_t max_block = 0;         // text bytes per reply block; 0: the global setting
  std::optional<bool> headers;  // SOH headers on the blocks; unset: only when split
  bool bare = false;            // the reply carries the value text alone, no channel or mnemonic
  std::optional<Track> track;
};

struct Instrument {
  char group = '0';
  char unit = '1';
  std::vector<Parameter> parameters;

  Parameter *Find(std::optional<char> channel, std::string_view mnemonic);
};

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Plant {
 public:
  std::vector<Instrument> instruments;

  Instrument *Find(char group, char unit);
  // Moves the tracking parameters on by `seconds`.
  void Advance(double seconds, std::mt19937_64 &noise);
};

// Throws ConfigError, naming the place in the document that is wrong.
Plant LoadPlant(const nlohmann::json &document);
Plant LoadPlantFile(const std::string &path);
// A controller whose process value follows its set point, with a status word, a text and a
// composite block, and a second, simpler instrument.
Plant DemoPlant();
// The configuration schema, current values included; LoadPlant() takes it back.
nlohmann::json PlantToJson(const Plant &plant);

}  // namespace zylsim
