#include "options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace zylsim {

namespace {

constexpr const char *kDescription =
    "zylsim: plays instruments of the Bisync ASCII protocol on a pseudo-terminal (its path is\n"
    "the first line of standard output) or on a serial device, until SIGINT or SIGTERM.\n"
    "SIGUSR1 writes the --dump file.";

}  // namespace

std::optional<int> ParseOptions(int argc, char **argv, Options &options) {
  CLI::App app{kDescription, "zylsim"};
  app.set_version_flag("--version", "zylsim " ZYL_VERSION);
  app.add_option("--config", options.config,
                 "JSON file of the instruments and parameters (default: the demo plant)");
  CLI::Option *device = app.add_option("--device", options.device,
                                       "serve this serial device instead of a pseudo-terminal");
  app.add_option("--link", options.link, "also make this symlink to the pseudo-terminal")
      ->excludes(device);
  app.add_option("--baud", options.line.baud, "line speed (default 9600)")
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
  app.add_option("--data-bits", options.line.data_bits, "5 to 8 (default 7)")
      ->check(CLI::Range(5, 8));
  std::string parity = "E";
  app.add_option("--parity", parity, "N, E or O (default E)")
      ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case));
  app.add_option("--stop-bits", options.line.stop_bits, "1 or 2 (default 1)")
      ->check(CLI::Range(1, 2));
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
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    app.exit(error);
    return 2;
  }
  options.line.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])));
  for (const std::string &assignment : faults) {
    if (std::optional<std::string> problem = options.faults.Set(assignment)) {
      std::fprintf(stderr, "zylsim: --fault %s: %s\n", assignment.c_str(), problem->c_str());
      return 2;
    }
  }
  if (options.faults.Sum() > 1.0 + 1e-9) {
    std::fprintf(stderr,
                 "zylsim: the fault probabilities other than delay add up to more than 1\n");
    return 2;
  }
  // Found out at the start, not when the first dump is due.
  const std::filesystem::path dump_folder = std::filesystem::path(options.dump).parent_path();
  std::error_code error;
  if (!dump_folder.empty() && !std::filesystem::is_directory(dump_folder, error)) {
    std::fprintf(stderr, "zylsim: --dump %s: no such folder %s\n", options.dump.c_str(), dump_folder.c_str());
    return 2;
  }
  if (seed_option->count() > 0) options.seed = seed;
  if (trace_option->count() > 0) options.trace = trace;
  return std::nullopt;
}

}  // namespace zylsim
