// zylsim: plays one or more instruments of the Bisync ASCII protocol on a pseudo-terminal or
// a serial device, for tests, demos and benchmarks that have no plant at hand.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "bisync.h"
#include "counters.h"
#include "faults.h"
#include "line.h"
#include "options.h"
#include "plant.h"
#include "server.h"
#include "signals.h"
#include "trace.h"

namespace zylsim {
namespace {

// How often tracking values move on.
constexpr auto kTick = std::chrono::milliseconds(100);

// The symlink of --link, removed at exit if it still points to our terminal.
class Link {
 public:
  Link(const std::string &path, const std::string &target) : path_(path), target_(target) {
    if (path_.empty()) return;
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode))
      throw LineError("--link " + path_ + ": exists and is not a symlink");
    // Made beside and renamed over, so a stale link of an earlier run is replaced at once.
    std::string temporary = path_ + ".zylsim-new";
    unlink(temporary.c_str());
    if (symlink(target_.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), path_.c_str()) != 0)
      throw LineError("--link " + path_ + ": " + std::strerror(errno));
  }
  ~Link() {
    if (path_.empty()) return;
    char points_to[4096];
    ssize_t size = readlink(path_.c_str(), points_to, sizeof points_to - 1);
    if (size > 0 && std::string(points_to, static_cast<size_t>(size)) == target_)
      unlink(path_.c_str());
  }
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

 private:
  std::string path_;
  std::string target_;
};

// Written beside and renamed over, so a reader never sees half a file. False
// when it could not be written (and said so).
bool WriteDump(const std::string &path, const Plant &plant, const Counters &counters) {
  if (path.empty()) return true;
  nlohmann::json document = PlantToJson(plant);
  document["counters"] = counters.ToJson();
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << document.dump(2) << '\n';
    if (!out) {
      std::fprintf(stderr, "zylsim: cannot write %s\n", temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "zylsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

class Simulator {
 public:
  Simulator(const Options &options, Plant &plant, Line &line, Trace *trace, uint64_t seed)
      : options_(options),
        plant_(plant),
        line_(line),
        faults_(options.faults, seed),
        noise_(seed ^ 0x9E3779B97F4A7C15ull),
        server_(plant, line, faults_, counters_, trace, options.max_block),
        parser_(std::chrono::milliseconds(options.frame_timeout_ms)) {}

  // Serves the line until a stop is asked for; false when the line failed.
  bool Run() {
    Clock::time_point last_tick = Clock::now();
    while (!StopRequested()) {
      Clock::time_point deadline = last_tick + kTick;
      if (std::optional<Clock::time_point> expiry = parser_.Deadline())
        deadline = std::min(deadline, *expiry);
      pollfd in{line_.fd(), POLLIN, 0};
      int ready = WaitFor(&in, 1, deadline);
      if (ready < 0 && errno != EINTR) return Failed("poll");
      if (ready > 0 && !TakeInput(in.revents)) return false;
      Clock::time_point now = Clock::now();
      if (std::optional<Frame> frame = parser_.Expire(now)) server_.Take(*frame);
      if (now - last_tick >= kTick) {
        line_.ReleaseAbandonedExclusive();
        plant_.Advance(std::chrono::duration<double>(now - last_tick).count(), noise_);
        last_tick = now;
      }
      if (TakeDumpRequest()) WriteDump(options_.dump, plant_, counters_);
    }
    // The master's closing EOT is known only by what follows it; at the end
    // nothing will, and the trace and the counts should still show it.
    if (std::optional<Frame> frame = parser_.Flush()) server_.Take(*frame);
    return true;
  }

  const Counters &counters() const { return counters_; }

 private:
  bool TakeInput(short events) {
    if ((events & POLLIN) == 0) {
      errno = EIO;
      return Failed("the line hung up");
    }
    uint8_t buffer[4096];
    ssize_t count = line_.Read(buffer, sizeof buffer);
    if (count < 0) return Failed("read");
    Clock::time_point now = Clock::now();
    for (ssize_t i = 0; i < count; ++i) {
      ++counters_.bytes_in;
      if (std::optional<Frame> frame = parser_.Feed(buffer[i], Arrival(now))) server_.Take(*frame);
    }
    return true;
  }

  // When a byte taken now would have arrived on a real line: the bytes of a burst follow
  // each other at the character time.
  Clock::time_point Arrival(Clock::time_point taken) {
    if (!options_.baud_pace) return taken;
    rx_wire_ = std::max(rx_wire_, taken) + options_.line.CharTime();
    return rx_wire_;
  }

  bool Failed(const char *what) {
    std::fprintf(stderr, "zylsim: %s: %s\n", what, std::strerror(errno));
    return false;
  }

  const Options &options_;
  Plant &plant_;
  Line &line_;
  FaultInjector faults_;
  std::mt19937_64 noise_;
  Counters counters_;
  Server server_;
  FrameParser parser_;
  Clock::time_point rx_wire_{};
};

int Main(int argc, char **argv) {
  Options options;
  if (std::optional<int> code = ParseOptions(argc, argv, options)) return *code;
  Plant plant;
  try {
    plant = options.config.empty() ? DemoPlant() : LoadPlantFile(options.config);
  } catch (const ConfigError &error) {
    std::fprintf(stderr, "zylsim: %s\n", error.what());
    return 2;
  } catch (const std::exception &error) {  // the JSON library's, or a read that failed
    std::fprintf(stderr, "zylsim: %s: %s\n", options.config.c_str(), error.what());
    return 2;
  }
  // Before the path is printed: whoever reads it may signal us at once.
  InstallSignals();
  uint64_t seed = options.seed ? *options.seed
                               : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  try {
    std::string path = options.device;
    Line line = options.device.empty() ? Line::OpenPty(&path)
                                       : Line::OpenDevice(options.device, options.line);
    if (options.baud_pace) line.SetPacing(options.line.CharTime());
    Link link(options.link, path);
    std::unique_ptr<Trace> trace;
    if (options.trace) trace = std::make_unique<Trace>(*options.trace);
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    Simulator simulator(options, plant, line, trace.get(), seed);
    const bool served = simulator.Run();
    const bool dumped = WriteDump(options.dump, plant, simulator.counters());
    std::fputs(simulator.counters().Summary(seed).c_str(), stderr);
    return served && dumped ? 0 : 1;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "zylsim: %s\n", error.what());
    return 1;
  }
}

}  // namespace
}  // namespace zylsim

int main(int argc, char **argv) { return zylsim::Main(argc, argv); }
