/*
 * Turns zylsim's command line into an Options value with CLI11, then checks what CLI11 cannot: the
 * --line text through the host library's parser, the parity name, each --fault assignment and
 * their total, and whether the --dump file's folder exists. ParseOptions returns no value when
 * zylsim should run, or an exit code after help, version or a usage message on standard error.
 * CLI11 itself refuses --link with --device and --line with any separate line option before these
 * checks run. Options not given keep what Options already holds.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zyltorm/host.hpp"

namespace zylsim {

namespace {

// Shown at the top of --help.
constexpr const char *kDescription =
    "zylsim: plays instruments of the Bisync ASCII protocol on a pseudo-terminal (its path is\n"
    "the first line of standard output) or on a serial device, until SIGINT or SIGTERM.\n"
    "SIGUSR1 writes the --dump file.";

// A usage error, on one line with the way to help.
int Usage(const std::string &message) {
  // Every usage message starts with "zylsim: " and points at --help; the 2 is handed back
  // unchanged as the process's exit code.
  std::fprintf(stderr, "zylsim: %s (see zylsim --help)\n", message.c_str());
  return 2;
}

// The host's parity code (zyltorm::ParityOf) as the letter zylsim plays, or
// nothing for mark and space, which it does not.
std::optional<char> ServedParity(uint16_t code) {
  // Codes 0, 1 and 2 map to N, O and E; any code of 3 or more gives nothing, so it never indexes
  // past the table.
  constexpr char kLetters[] = {'N', 'O', 'E'};  // indexed by the code
  if (code >= sizeof kLetters) return std::nullopt;
  return kLetters[code];
}

// "9600-7E1", read as every host tool reads it, within what zylsim plays:
// standard rates, N E O parity, 1 or 2 stop bits.
bool SetLine(const std::string &text, LineSettings &line, std::string *problem) {
  ::LineSettings parsed{};
  // The host parser throws zyltorm::Error on text it cannot read, and its message becomes the
  // usage error as it stands.
  try {
    parsed = zyltorm::ParseLineSettings(text);
  } catch (const zyltorm::Error &error) {
    *problem = error.what();
    return false;
  }
  // Checks run in order (rate, parity, stop bits), and only the first failure is written into
  // *problem.
  const std::optional<char> parity = ServedParity(parsed.parity);
  if (!IsStandardBaud(parsed.baudRate))
    *problem =
        "--line " + text + ": " + std::to_string(parsed.baudRate) + " is not a standard rate";
  else if (!parity)
    *problem = "--line " + text + ": zylsim plays parity N, E or O";
  else if (parsed.stopBits == 1)
    *problem = "--line " + text + ": zylsim plays 1 or 2 stop bits";
  // Relies on *problem arriving empty, as the caller's fresh string does; text already in it would
  // make every --line fail.
  if (!problem->empty()) return false;
  line.baud = parsed.baudRate;
  line.data_bits = parsed.dataBits;
  line.parity = *parity;
  // Stop-bit code 2 gives two stop bits, code 1 was refused above, and any other accepted code
  // gives one.
  line.stop_bits = parsed.stopBits == 2 ? 2 : 1;
  return true;
}

}  // namespace

std::optional<int> ParseOptions(int argc, char **argv, Options &options) {
  CLI::App app{kDescription, "zylsim"};
  app.set_version_flag("-V,--version", "zylsim " ZYL_VERSION);
  app.add_option("--config", options.config,
                 "JSON file of the instruments and parameters (default: the demo plant)");
  CLI::Option *device = app.add_option("--device", options.device,
                                       "serve this serial device instead of a pseudo-terminal");
  app.add_option("--link", options.link, "also make this symlink to the pseudo-terminal")
      ->excludes(device);
  // The validator accepts by returning empty text and refuses by returning a message; std::stoul
  // throws on non-numeric or out-of-range text, which becomes "not a rate".
  CLI::Option *baud = app.add_option("--baud", options.line.baud, "line speed (default 9600)")
      ->check(CLI::Validator(
          [](std::string &text) {
            try {
              return IsStandardBaud(static_cast<unsigned>(std::stoul(text)))
                         ? std::string()
                         : "not a standard rate: " + text;
            } catch (const std::exception &) {
              return "not a rate: " + text;
            }
          },
          "RATE"));
  CLI::Option *data_bits =
      app.add_option("--data-bits", options.line.data_bits, "5 to 8 (default 7)")
          ->check(CLI::Range(5, 8));
  // Parity is taken as text and mapped only after parsing, because it accepts both letters and
  // words.
  std::string parity;
  CLI::Option *parity_option =
      app.add_option("--parity", parity, "N, E or O; none, even or odd (default E)");
  CLI::Option *stop_bits =
      app.add_option("--stop-bits", options.line.stop_bits, "1 or 2 (default 1)")
          ->check(CLI::Range(1, 2));
  std::string line_text;
  app.add_option("--line", line_text, "all line settings at once, e.g. 9600-7E1")
      ->excludes(baud)
      ->excludes(data_bits)
      ->excludes(parity_option)
      ->excludes(stop_bits);
  app.add_flag("--baud-pace", options.baud_pace,
               "take and send bytes at the pace of a real line of these settings");
  app.add_option("--max-block", options.max_block,
                 "split replies into blocks of at most N text bytes (default 0: one block)")
      ->check(CLI::Range(0, 4096));
  std::vector<std::string> faults;
  app.add_option("--fault", faults,
                 "NAME=PROBABILITY per exchange; NAME is silence, bcc, stray, truncate, eot, nak "
                 "or delay; may be repeated");
  app.add_option("--fault-delay", options.faults.delay_ms,
                 "milliseconds of the delay fault (default 1000)")
      ->check(CLI::Range(0, 600000));
  uint64_t seed = 0;
  CLI::Option *seed_option =
      app.add_option("--seed", seed, "seed of the faults and the noise (default: random)");
  std::string trace;
  // expected(0, 1) lets --trace stand alone; its text then stays empty, which Options reads as
  // standard error.
  CLI::Option *trace_option =
      app.add_option("--trace", trace, "trace frames to FILE, or to stderr without FILE")
          ->expected(0, 1);
  app.add_option("--dump", options.dump,
                 "write the current values and counts as JSON to FILE at exit and on SIGUSR1");
  app.add_option("--frame-timeout", options.frame_timeout_ms,
                 "give up a frame whose next byte is later than MS milliseconds (0: never; "
                 "default 500)")
      ->check(CLI::Range(0, 600000));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // CLI11 reports --help and --version as a parse error with exit code 0; app.exit prints what
    // was asked for and returns that 0.
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    return Usage(error.what());
  }
  std::string problem;
  // Parity from --parity cannot overwrite a --line parity here, because CLI11 never lets both
  // options appear together.
  if (!line_text.empty() && !SetLine(line_text, options.line, &problem)) return Usage(problem);
  if (parity_option->count() > 0) {
    // ParityOf accepts letters or names; a parity the host knows but zylsim does not play still
    // fails at ServedParity, giving the same message.
    std::optional<uint16_t> code = zyltorm::ParityOf(parity);
    std::optional<char> letter = code ? ServedParity(*code) : std::nullopt;
    if (!letter) return Usage("--parity " + parity + ": give N, E or O (none, even or odd)");
    options.line.parity = *letter;
  }
  for (const std::string &assignment : faults) {
    // Assignments apply in command-line order, and the first one Set refuses stops parsing with
    // its reason.
    if (std::optional<std::string> refused = options.faults.Set(assignment)) {
      return Usage("--fault " + assignment + ": " + *refused);
    }
  }
  // The small allowance absorbs floating-point rounding, so rates such as 0.1, 0.2 and 0.7 that
  // add to exactly 1 are not refused.
  if (options.faults.Sum() > 1.0 + 1e-9) {
    return Usage("the fault probabilities other than delay add up to more than 1");
  }
  // Found out at the start, not when the first dump is due.
  const std::filesystem::path dump_folder = std::filesystem::path(options.dump).parent_path();
  std::error_code error;
  // A bare file name, or no --dump at all, has an empty parent and is not checked. The error_code
  // overload does not throw, so a folder that cannot be examined counts as missing.
  if (!dump_folder.empty() && !std::filesystem::is_directory(dump_folder, error)) {
    std::fprintf(stderr, "zylsim: --dump %s: no such folder %s\n", options.dump.c_str(), dump_folder.c_str());
    return 2;
  }
  // The optionals are set only when their option was given; otherwise they keep the state they
  // arrived with.
  if (seed_option->count() > 0) options.seed = seed;
  if (trace_option->count() > 0) options.trace = trace;
  return std::nullopt;
}

}  // namespace zylsim
