#include "options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace zylpoll {
namespace {

constexpr uint32_t kLongestBlock = 99;  // the address holds the block size in two digits
// The driver counts time-outs in 10 ms units, and its port layer turns them
// into a 32-bit number of milliseconds.
constexpr int64_t kTimeoutStep = 10;
constexpr int64_t kLongestTimeout = (INT32_MAX / kTimeoutStep) * kTimeoutStep;

struct ParityName {
  const char *name;
  char letter;
};
// Indexed by the driver's parity code.
constexpr ParityName kParities[] = {{"none", 'N'}, {"odd", 'O'}, {"even", 'E'}, {"mark", 'M'}, {"space", 'S'}};
// Indexed by the driver's stop-bits code.
constexpr const char *kStopBits[] = {"1", "1.5", "2"};

int ParityCode(const std::string &text) {
  for (int code = 0; code < 5; ++code) {
    const ParityName &parity = kParities[code];
    if (text == parity.name || (text.size() == 1 && std::toupper(static_cast<unsigned char>(text[0])) == parity.letter))
      return code;
  }
  return -1;
}

int StopBitsCode(const std::string &text) {
  for (int code = 0; code < 3; ++code)
    if (text == kStopBits[code]) return code;
  return -1;
}

bool ParseNumber(const std::string &text, int64_t *number) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool CheckBaud(int64_t baud, std::string *error) {
  if (baud >= 1 && baud <= UINT16_MAX) return true;
  *error = "baud rate " + std::to_string(baud) + " does not fit the driver's 16-bit speed field: give 1 to 65535";
  return false;
}

bool CheckDataBits(int64_t bits, std::string *error) {
  if (bits >= 5 && bits <= 8) return true;
  *error = "data bits " + std::to_string(bits) + ": give 5, 6, 7 or 8";
  return false;
}

// A usage error, reported on one line with what to do.
int Usage(const std::string &message) {
  std::fprintf(stderr, "zylpoll: %s (see zylpoll --help)\n", message.c_str());
  return kExitUsage;
}

}  // namespace

bool ParseLine(const std::string &text, LineSettings *line, std::string *error) {
  // <baud>-<data bits><parity letter><stop bits>, as 9600-7E1 or 19200-8N1.5
  const size_t dash = text.find('-');
  int64_t baud = 0;
  if (dash == std::string::npos || !ParseNumber(text.substr(0, dash), &baud) || text.size() < dash + 4) {
    *error = "line '" + text + "' is not of the form 9600-7E1 (baud, data bits, parity N O E M S, stop bits)";
    return false;
  }
  const int dataBits = text[dash + 1] - '0';
  const int parity = ParityCode(std::string(1, text[dash + 2]));
  const int stopBits = StopBitsCode(text.substr(dash + 3));
  if (parity < 0 || stopBits < 0 || !std::isdigit(static_cast<unsigned char>(text[dash + 1]))) {
    *error = "line '" + text + "' is not of the form 9600-7E1 (baud, data bits, parity N O E M S, stop bits)";
    return false;
  }
  if (!CheckBaud(baud, error) || !CheckDataBits(dataBits, error)) return false;
  *line = LineSettings{static_cast<uint16_t>(baud), static_cast<uint16_t>(dataBits), static_cast<uint16_t>(stopBits),
                       static_cast<uint16_t>(parity)};
  return true;
}

std::string LineText(const LineSettings &line) {
  const char parity = line.parity < 5 ? kParities[line.parity].letter : '?';
  const char *stop = line.stopBits < 3 ? kStopBits[line.stopBits] : "?";
  return std::to_string(line.baudRate) + "-" + std::to_string(line.dataBits) + parity + stop;
}

std::optional<int> ParseOptions(int argc, char **argv, Options *options) {
  CLI::App app{"Polls and writes the gates of instruments through the ZYLTORM driver, loaded as a host loads it.\n"
               "Without --port it starts the simulator zylsim on a pseudo-terminal and polls its demo plant.",
               "zylpoll"};
  app.add_flag("-V,--version", options->version, "Show zylpoll's version, the driver's file and its build stamp");
  // As in most shell tools, an option given twice takes its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer(
      "Gates: an address of 6, 7, 8 or 10 characters (group, unit, channel or blank, mnemonic, format\n"
      "letter, then a bit number, or a composite offset and size), quoted when it holds a blank, e.g.\n"
      "'01 PVF'. Append :TYPE to give one gate its own type ('01 SWY:int32').\n"
      "Exit codes: 0 all good, 1 the instrument refused or sent unusable data, 2 usage or set-up\n"
      "error, 3 communication failure (no answer, bad block check).");

  int64_t baud = -1, dataBits = -1, timeoutMs = options->timeoutMs, count = -1, intervalMs = options->intervalMs;
  int64_t block = 0;
  std::string parity, stopBits, lineText, typeName, writeValue;

  app.add_option("gates", options->gateArguments, "Gate addresses to poll");
  app.add_option("-p,--port", options->port, "Serial port: a device name (ttyUSB0, COM3) or a path");
  auto *baudOption = app.add_option("-b,--baud", baud, "Line speed (default 9600)");
  auto *dataOption = app.add_option("--data-bits", dataBits, "Data bits: 5 to 8 (default 7)");
  auto *parityOption = app.add_option("--parity", parity, "Parity: N, E, O, M, S or none, even, odd, mark, space (default E)");
  auto *stopOption = app.add_option("--stop-bits", stopBits, "Stop bits: 1, 1.5, 2 (default 1)");
  app.add_option("--line", lineText, "All line settings at once, e.g. 9600-7E1")
      ->excludes(baudOption)
      ->excludes(dataOption)
      ->excludes(parityOption)
      ->excludes(stopOption);
  app.add_option("-t,--timeout", timeoutMs, "Read time-out in ms, a multiple of 10 (default 500)");
  app.add_option("--type", typeName, "Gate type: float, int16, int32, digital, string (default: by format letter)");
  app.add_option("--block", block, "Read or write the gates as composite blocks of N values");
  auto *countOption =
      app.add_option("-c,--count", count, "Rounds of polling; 0 until interrupted (default: reads 0, writes 1)");
  // -1 as in other polling tools: one round, then the summary.
  auto *oneRound = app.add_flag("-1", "One round: the same as --count 1")->excludes(countOption);
  app.add_option("-i,--interval", intervalMs, "Time from the start of one round to the next, in ms (default 1000)");
  app.add_option("-w,--write", writeValue,
                 "Write VALUE instead of reading: a number, 0x hex, 0/1 for a bit, a text; a block takes a "
                 "comma-separated list");
  app.add_flag("-v,--verbose", options->verbose, "Show the driver's log messages as they come (standard error)");
  auto *quiet = app.add_flag("-q,--quiet", "Values only, one line per sample");
  auto *csv = app.add_flag("--csv", "One CSV row per sample");
  auto *json = app.add_flag("--json", "One JSON object per sample and per gate summary");
  quiet->excludes(csv)->excludes(json);
  csv->excludes(json);
  app.add_flag("--trace", options->trace, "Show the bytes on the line, decoded (standard error; POSIX only)");
  app.add_option("--driver", options->driver, "The driver library, or the folder that holds it")
      ->envname("ZYLPOLL_DRIVER");
  app.add_option("--sim", options->simulator, "The simulator program used without --port")->envname("ZYLPOLL_SIM");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    return Usage(error.what());
  }

  std::string error;
  if (!lineText.empty() && !ParseLine(lineText, &options->line, &error)) return Usage(error);
  if (*baudOption) {
    if (!CheckBaud(baud, &error)) return Usage(error);
    options->line.baudRate = static_cast<uint16_t>(baud);
  }
  if (*dataOption) {
    if (!CheckDataBits(dataBits, &error)) return Usage(error);
    options->line.dataBits = static_cast<uint16_t>(dataBits);
  }
  if (*parityOption) {
    const int code = ParityCode(parity);
    if (code < 0) return Usage("--parity " + parity + ": give N, E, O, M or S (none, even, odd, mark or space)");
    options->line.parity = static_cast<uint16_t>(code);
  }
  if (*stopOption) {
    const int code = StopBitsCode(stopBits);
    if (code < 0) return Usage("stop bits '" + stopBits + "': give 1, 1.5 or 2");
    options->line.stopBits = static_cast<uint16_t>(code);
  }
  if (timeoutMs < kTimeoutStep || timeoutMs > kLongestTimeout || timeoutMs % kTimeoutStep != 0)
    return Usage("--timeout " + std::to_string(timeoutMs) + ": the driver counts time-outs in steps of 10 ms; give " +
                 "a multiple of 10 from 10 to " + std::to_string(kLongestTimeout));
  options->timeoutMs = static_cast<uint32_t>(timeoutMs);
  if (!typeName.empty()) {
    options->type = TypeFromName(typeName);
    if (!options->type) return Usage("--type " + typeName + ": give float, int16, int32, digital or string");
  }
  if (app.count("--block") != 0) {
    if (block < 1 || block > kLongestBlock)
      return Usage("--block " + std::to_string(block) + ": a composite block has 1 to 99 values");
    options->blockSize = static_cast<uint32_t>(block);
  }
  if (app.count("--write") != 0) options->writeValue = writeValue;
  if (app.count("--count") != 0 && count < 0)
    return Usage("--count " + std::to_string(count) + ": give a number of rounds, or 0 to poll until interrupted");
  if (*oneRound) count = 1;
  options->count = count >= 0 ? static_cast<uint64_t>(count) : (options->writeValue ? 1 : 0);
  if (intervalMs < 0 || intervalMs > INT32_MAX)
    return Usage("--interval " + std::to_string(intervalMs) + ": give a time in milliseconds, 0 or more");
  options->intervalMs = static_cast<uint32_t>(intervalMs);
  if (*quiet) options->output = OutputMode::Quiet;
  if (*csv) options->output = OutputMode::Csv;
  if (*json) options->output = OutputMode::Json;
  return std::nullopt;
}

}  // namespace zylpoll
