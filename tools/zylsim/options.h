// zylsim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "faults.h"
#include "line.h"

namespace zylsim {

struct Options {
  std::string config;  // empty: the demo plant
  std::string device;  // empty: a fresh pseudo-terminal
  std::string link;
  LineSettings line;
  bool baud_pace = false;
  size_t max_block = 0;
  FaultRates faults;
  std::optional<uint64_t> seed;
  std::optional<std::string> trace;  // empty text: standard error
  std::string dump;
  int frame_timeout_ms = 500;
};

// Fills `options` from the command line. Gives back nothing when zylsim should run, or the
// exit code when it should not (0 after --help, 2 after a usage error, reported on stderr).
std::optional<int> ParseOptions(int argc, char **argv, Options &options);

}  // namespace zylsim
