/*
 * Parses the command line with CLI11 into Options in two stages. CLI11 first checks syntax,
 * exclusions and environment fallbacks. Then each given value is checked against the driver's
 * limits and copied into Options. Numbers are read into local int64_t variables, so an
 * out-of-range value is refused here rather than wrapped by a narrowing cast. A parse error with
 * exit code 0, such as --help, returns CLI11's own code; any other fault prints one line through
 * Usage and returns kExitUsage, while nullopt tells main to go on.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace zylpoll {
namespace {

// 99 is the largest number two decimal digits can hold.
constexpr uint32_t kLongestBlock = 99;  // the address holds the block size in two digits

// A usage error, reported on one line with what to do.
int Usage(const std::string &message) {
  std::fprintf(stderr, "zylpoll: %s (see zylpoll --help)\n", message.c_str());
  // The return value is what ParseOptions hands back, and main exits with it.
  return kExitUsage;
}

}  // namespace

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

  // A count of -1 means "not given". Baud and data bits are read only when their option was given,
  // so their -1 is never used. The time-out and interval start from the Options defaults, so that
  // an absent option keeps them.
  int64_t baud = -1, dataBits = -1, timeoutMs = options->timeoutMs, count = -1, intervalMs = options->intervalMs;
  int64_t block = 0;
  std::string parity, stopBits, lineText, typeName, writeValue;

  app.add_option("gates", options->gateArguments, "Gate addresses to poll");
  app.add_option("-p,--port", options->port, "Serial port: a device name (ttyUSB0, COM3) or a path; on a terminal server tcp://HOST:PORT or rfc2217://HOST:PORT");
  auto *baudOption = app.add_option("-b,--baud", baud, "Line speed (default 9600)");
  auto *dataOption = app.add_option("--data-bits", dataBits, "Data bits: 5 to 8 (default 7)");
  auto *parityOption = app.add_option("--parity", parity, "Parity: N, E, O, M, S or none, even, odd, mark, space (default E)");
  auto *stopOption = app.add_option("--stop-bits", stopBits, "Stop bits: 1, 1.5, 2 (default 1)");
  // CLI11 refuses --line together with any of the four single settings, so the two ways of setting
  // the line never overlap.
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
  auto *quiet = app.add_flag("-q,--quiet", "Values only, one line per gate and round; - where a value failed");
  auto *csv = app.add_flag("--csv", "One CSV row per sample");
  auto *json = app.add_flag("--json", "JSON Lines: one object per sample and per gate summary");
  // At most one output mode can be given, so only one of the assignments at the end can take
  // effect.
  quiet->excludes(csv)->excludes(json);
  csv->excludes(json);
  app.add_flag("--trace", options->trace, "Show every frame on the line, decoded as zylsim traces it (standard error; POSIX only)");
  // When --driver is absent, CLI11 takes the value from ZYLPOLL_DRIVER if it is set.
  app.add_option("--driver", options->driver, "The driver library, or the folder that holds it")
      ->envname("ZYLPOLL_DRIVER");
  app.add_option("--sim", options->simulator, "The simulator program used without --port")->envname("ZYLPOLL_SIM");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // CLI11 reports --help as a ParseError with exit code 0; app.exit prints the help and returns
    // that code.
    if (error.get_exit_code() == 0) return app.exit(error);
    return Usage(error.what());
  }

  try {
    // ParseLineSettings throws zyltorm::Error on text it cannot read, and the message becomes the
    // usage line.
    if (!lineText.empty()) options->line = zyltorm::ParseLineSettings(lineText);
  } catch (const zyltorm::Error &error) {
    return Usage(error.what());
  }
  if (*baudOption) {
    // CheckBaud returns an empty string for an accepted rate, otherwise the text that refuses it.
    if (const std::string refusal = zyltorm::CheckBaud(baud); !refusal.empty()) return Usage(refusal);
    options->line.baudRate = static_cast<uint16_t>(baud);
  }
  if (*dataOption) {
    if (const std::string refusal = zyltorm::CheckDataBits(dataBits); !refusal.empty()) return Usage(refusal);
    options->line.dataBits = static_cast<uint16_t>(dataBits);
  }
  if (*parityOption) {
    // ParityOf yields no value for a letter or word it does not know.
    const auto code = zyltorm::ParityOf(parity);
    if (!code) return Usage("--parity " + parity + ": give N, E, O, M or S (none, even, odd, mark or space)");
    options->line.parity = *code;
  }
  if (*stopOption) {
    const auto code = zyltorm::StopBitsOf(stopBits);
    if (!code) return Usage("stop bits '" + stopBits + "': give 1, 1.5 or 2");
    options->line.stopBits = *code;
  }
  // 0 would be the driver's default of 1 s: a time-out is given in full here.
  if (timeoutMs < zyltorm::kReadTimeoutStepMs || timeoutMs > zyltorm::kLongestReadTimeoutMs ||
      timeoutMs % zyltorm::kReadTimeoutStepMs != 0)
    return Usage("--timeout " + std::to_string(timeoutMs) + ": the driver counts time-outs in steps of 10 ms; give " +
                 "a multiple of 10 from 10 to " + std::to_string(zyltorm::kLongestReadTimeoutMs));
  // The check above leaves only multiples of 10 from 10 up to the driver's longest time-out: 500
  // passes, while 0 and 505 are refused.
  options->timeoutMs = static_cast<uint32_t>(timeoutMs);
  if (!typeName.empty()) {
    options->type = zyltorm::TypeFromName(typeName);
    if (!options->type) return Usage("--type " + typeName + ": give float, int16, int32, digital or string");
  }
  // app.count tells whether --block was given at all, because an explicit "--block 0" must be
  // refused, not taken as no block.
  if (app.count("--block") != 0) {
    if (block < 1 || block > kLongestBlock)
      return Usage("--block " + std::to_string(block) + ": a composite block has 1 to 99 values");
    options->blockSize = static_cast<uint32_t>(block);
  }
  // The optional is set whenever --write was given, so even "--write ''" makes this a write.
  if (app.count("--write") != 0) options->writeValue = writeValue;
  // The negative test applies only to a count that was given, because -1 is also the "not given"
  // marker.
  if (app.count("--count") != 0 && count < 0)
    return Usage("--count " + std::to_string(count) + ": give a number of rounds, or 0 to poll until interrupted");
  if (*oneRound) count = 1;
  // Without -c or -1, reads default to 0 (poll until interrupted) and writes to 1; for example,
  // "--write 5" alone gives one round.
  options->count = count >= 0 ? static_cast<uint64_t>(count) : (options->writeValue ? 1 : 0);
  // The bound keeps the value within int32_t, and so within the uint32_t it is stored in.
  if (intervalMs < 0 || intervalMs > INT32_MAX)
    return Usage("--interval " + std::to_string(intervalMs) + ": give a time in milliseconds, 0 or more");
  options->intervalMs = static_cast<uint32_t>(intervalMs);
  // These three flags exclude one another, so Table stays unless exactly one of them was given.
  if (*quiet) options->output = OutputMode::Quiet;
  if (*csv) options->output = OutputMode::Csv;
  if (*json) options->output = OutputMode::Json;
  return std::nullopt;
}

}  // namespace zylpoll
