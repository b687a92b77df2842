// The command line: what to poll, on which line, how often, and how to show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zyltorm/host.hpp"

namespace zylpoll {

// Exit codes, as scripts rely on them.
enum ExitCode {
  kExitOk = 0,
  kExitRefused = 1,      // the driver's result 1: refused, or unusable data
  kExitUsage = 2,        // bad option or value, no such port, port in use, driver not loadable
  kExitCommFailure = 3,  // the driver's result 2: no answer, bad block check
};

enum class OutputMode { Table, Quiet, Csv, Json };

struct Options {
  std::string port;  // empty: the built-in simulator
  LineSettings line = zyltorm::DefaultLineSettings();
  uint32_t timeoutMs = 500;  // the driver's read time-out
  std::vector<std::string> gateArguments;
  std::optional<zyltorm::GateType> type;
  uint32_t blockSize = 0;
  std::optional<std::string> writeValue;
  uint64_t count = 0;  // rounds; 0: until interrupted
  uint32_t intervalMs = 1000;
  bool verbose = false;
  bool trace = false;
  OutputMode output = OutputMode::Table;
  std::string driver;     // library file or folder; empty: the default folder
  std::string simulator;  // empty: zylsim beside zylpoll
  bool version = false;   // show the versions of zylpoll and of the driver, and end
};

// Parses the command line. Returns the exit code to leave with at once
// (--help, --version, a bad option: message printed), or nothing to go on.
std::optional<int> ParseOptions(int argc, char **argv, Options *options);

}  // namespace zylpoll
