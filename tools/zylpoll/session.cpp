#include "session.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "demo_plant.h"
#include "failure_text.h"
#include "gate_argument.h"
#include "report.h"
#include "system.h"
#include "trace.h"

namespace zylpoll {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char *kSimulatorProgram = "zylsim";
constexpr const char *kNoLine = "NULLDEV";
constexpr const char *kBuildStampMark = "version compiled on ";

// The driver's pause between its tries, which the tool cannot shorten.
constexpr uint32_t kPauseBetweenTriesMs = 200;
constexpr uint32_t kTries = 4;
// How long a Ctrl-C waits for the transaction in progress: about one read
// time-out, then the sample is given up as interrupted.
constexpr uint32_t kLongestGraceMs = 1000;

// Ctrl-C (or SIGTERM) so far: the first ends the run after the transaction in
// progress or its grace, a second at once; the summary is printed either way.
volatile std::sig_atomic_t g_interrupts = 0;

void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }

bool Interrupted() { return g_interrupts != 0; }

// A set-up error: one line that says what to do.
int SetupError(const std::string &message) {
  std::fprintf(stderr, "zylpoll: %s\n", message.c_str());
  return kExitUsage;
}

struct Step {
  size_t gate;
  Operation op;
  std::vector<zyltorm::Value> values;  // to write
};

// A line on standard error with the running totals, for long polls watched
// at a terminal while the samples go elsewhere.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), start_(SteadyClock::now()), last_(start_) {}
  void Update(const Statistics &stats, uint64_t round) {
    const auto now = SteadyClock::now();
    if (!enabled_ || now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    std::fprintf(stderr, "\rround %llu: %llu samples, %llu errors   ", static_cast<unsigned long long>(round),
                 static_cast<unsigned long long>(stats.Samples()), static_cast<unsigned long long>(stats.Errors()));
    shown_ = true;
  }
  void Clear() {
    if (shown_) std::fprintf(stderr, "\r%60s\r", "");
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  SteadyClock::time_point start_, last_;
};

class Session {
 public:
  explicit Session(const Options &options) : options_(options) {}

  int Run() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    if (options_.version) return ShowVersion();
    int code = kExitOk;
    if ((code = MakeGates()) != kExitOk || (code = LoadDriver()) != kExitOk || (code = CheckGates()) != kExitOk ||
        (code = OpenLine()) != kExitOk)
      return code;
    report_ = MakeReport(options_.output, stdout, stderr);
    report_->Begin(Info());
    Poll();
    if (abandoned_) {
      // The driver is still at work on another thread: neither the line nor
      // the driver can be ended under it, so the process ends instead, which
      // closes the port, once the summary is out.
      relay_.reset();
      simulator_.reset();
      report_->End(stats_);
      const int verdict = Verdict();
      std::fflush(nullptr);
      std::_Exit(verdict);
    }
    line_.reset();  // the port closed and, with the last holder of the driver, EndZyl
    driver_.reset();
    relay_.reset();  // its last frames come before the summary
    report_->End(stats_);
    return Verdict();
  }

 private:
  // zylpoll's version, then the driver it would load and the build stamp that
  // the driver logs first at ColdStart.
  int ShowVersion() {
    std::printf("zylpoll %s\n", ZYL_VERSION);
    std::fflush(stdout);
    const int code = LoadDriver();
    if (code != kExitOk) return code;
    const zyltorm::Outcome started = line_->ColdStart(Config(kNoLine, false));
    std::string stamp = "no build stamp logged";
    for (const zyltorm::LogMessage &message : started.messages) {
      const size_t start = message.text.find(kBuildStampMark);
      if (start != std::string::npos) {
        stamp = message.text.substr(start);
        break;
      }
    }
    const DriverInfo &info = driver_->Info();
    std::printf("driver \"%s\" (code %u), %s\n%s\n", info.makerName != nullptr ? info.makerName : "?",
                static_cast<unsigned>(info.driverCode), driver_->Path().c_str(), stamp.c_str());
    return kExitOk;
  }

  bool Demo() const { return options_.port.empty() && options_.gateArguments.empty(); }

  int MakeGates() {
    if (Demo() && (options_.writeValue || options_.type || options_.blockSize != 0))
      return SetupError("--write, --type and --block need gate addresses; without them zylpoll polls the demo plant");
    std::vector<std::string> arguments = Demo() ? DemoGates() : options_.gateArguments;
    if (arguments.empty())
      return SetupError("name at least one gate address, e.g. '01 PVF', or leave out --port to poll the simulator");
    gates_.resize(arguments.size());
    writeValues_.resize(arguments.size());
    try {
      for (size_t i = 0; i < arguments.size(); ++i) {
        gates_[i] = GateOfArgument(arguments[i], Demo() ? std::nullopt : options_.type, Demo() ? 0 : options_.blockSize);
        if (options_.writeValue) writeValues_[i] = zyltorm::ParseValues(gates_[i], *options_.writeValue);
      }
    } catch (const zyltorm::Error &error) {
      return SetupError(error.what());
    }
    return kExitOk;
  }

  int LoadDriver() {
    try {
      driver_ = zyltorm::Driver::Load(options_.driver);
    } catch (const zyltorm::LoadError &error) {
      // Say where it looked when nobody named a place: a zylpoll copied or
      // installed without the driver finds none there.
      const std::string looked =
          options_.driver.empty()
              ? "; without --driver zylpoll looks beside its host library and in lib/ beside its bin folder"
              : "";
      return SetupError("driver not loadable: " + std::string(error.what()) + looked +
                        ": name the driver library or its folder with --driver or ZYLPOLL_DRIVER, or build it "
                        "(make)");
    }
    line_ = std::make_unique<zyltorm::Line>(*driver_);
    if (options_.verbose) {
      echo_ = std::make_unique<zyltorm::LogCapture>();
      echo_->SetListener(&EchoMessage);
    }
    return kExitOk;
  }

  // Shows a message of the driver on standard error as it comes.
  static void EchoMessage(const zyltorm::LogMessage &message) {
    const std::string text =
        TimeOfDay(WallClock::now(), 6) + " driver[" + std::to_string(message.level) + "] " + message.text + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  zyltorm::LineConfig Config(const std::string &portName, bool enabled) const {
    zyltorm::LineConfig config;
    config.port = portName;
    config.enabled = enabled;
    config.readTimeoutMs = options_.timeoutMs;
    config.line = options_.line;
    return config;
  }

  // Has the driver judge every address against its type or block before any
  // port is opened: a ColdStart without a port, then the parsers.
  int CheckGates() {
    const zyltorm::Outcome started = line_->ColdStart(Config(kNoLine, false));
    if (!started.ok())
      return SetupError("the driver's ColdStart without a port failed with result " + std::to_string(started.result) +
                        "; rebuild the driver (make)");
    return ParseGates();
  }

  int ParseGates() {
    for (auto &gate : gates_) {
      const zyltorm::Outcome parsed = line_->Parse(&gate);
      if (!parsed.ok())
        return SetupError("the driver refuses gate " + gate.Label() + ": " + parsed.Reason() +
                          "; correct the address or give the gate's --type");
    }
    return kExitOk;
  }

  std::string PortProblem(const std::string &driverName, const std::string &fallback) const {
    const std::string &port = display_;
    switch (ProbePort(driverName)) {
      case PortState::Missing:
        return "no such port " + port + ": check the device name and that the adapter is plugged in";
      case PortState::InUse:
        return "port " + port + " is in use, held exclusively by another program: stop that program or choose another port";
      case PortState::NoAccess:
        return "no permission to open port " + port + ": get access to it (often the group dialout)";
      case PortState::Available: break;
    }
    return fallback;
  }

  // The simulator answers at the pace of a real line of our settings, so the
  // latencies and rates shown are those of a wire; it knows fewer parities.
  std::vector<std::string> SimulatorArguments() const {
    const LineSettings &line = options_.line;
    std::vector<std::string> arguments = {"--baud-pace", "--baud", std::to_string(line.baudRate), "--data-bits",
                                          std::to_string(line.dataBits)};
    if (line.parity <= 2) arguments.insert(arguments.end(), {"--parity", std::string(1, "NOE"[line.parity])});
    if (line.stopBits == 2) arguments.insert(arguments.end(), {"--stop-bits", "2"});
    return arguments;
  }

  int OpenLine() {
    std::string error;
    std::string given = options_.port;
    if (given.empty()) {
      const std::string program = options_.simulator.empty() ? zyltorm::SiblingProgram(kSimulatorProgram) : options_.simulator;
      simulator_ = StartSimulator(program, SimulatorArguments(), options_.verbose, &error);
      if (!simulator_) return SetupError("cannot start the simulator: " + error);
      given = simulator_->DevicePath();
    }
    display_ = given;
    std::string portName;
    try {
      if (zyltorm::ParseRemotePort(given)) return OpenRemoteLine(given);
      portName = zyltorm::DriverPortName(given);
    } catch (const zyltorm::Error &refused) {
      return SetupError(refused.what());
    }
    portName_ = portName;
    if (options_.trace) {
      relay_ = StartTraceRelay(
          zyltorm::DevicePathOf(portName), options_.line,
          [this](bool toInstrument, const uint8_t *bytes, size_t count) {
            ShowTrace(decoder_.Feed(toInstrument, bytes, count, WallClock::now()));
          },
          [this] { ShowTrace(decoder_.Flush()); }, &error);
      if (!relay_) return SetupError(PortProblem(portName, "cannot trace: " + error));
      portName = relay_->DriverPortName();
    }
    const int32_t result = line_->ColdStart(Config(portName, true)).result;
    if (result == ZYL_FAILED)
      return SetupError(PortProblem(portName, "the driver could not open port " + display_ + " with " +
                                                  zyltorm::LineSettingsText(options_.line) +
                                                  ": check that the device takes these line settings"));
    if (result != ZYL_OK)
      return SetupError("the driver's ColdStart on " + display_ + " failed with result " + std::to_string(result));
    if (!relay_) openedDevice_ = DeviceIdentity(portName_);
    return ParseGates();
  }

  // A port on a terminal server: the host API relays it, and says why it
  // cannot be reached.
  int OpenRemoteLine(const std::string &given) {
    if (options_.trace)
      return SetupError("--trace shows local ports only: trace the terminal server's port where it is served");
    remote_ = true;
    const zyltorm::Outcome started = line_->ColdStart(Config(given, true));
    if (!started.ok())
      return SetupError("the driver could not open port " + given + " with " + zyltorm::LineSettingsText(options_.line) +
                        ": " + started.Reason());
    return ParseGates();
  }

  static void ShowTrace(const std::vector<TraceFrame> &frames) {
    for (const auto &frame : frames) {
      const std::string line = FormatTraceFrame(frame) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  SessionInfo Info() const {
    const DriverInfo &driverInfo = driver_->Info();
    SessionInfo info;
    info.maker = driverInfo.makerName != nullptr ? driverInfo.makerName : "?";
    info.driverCode = driverInfo.driverCode;
    info.driverPath = driver_->Path();
    info.port = display_;
    info.simulator = simulator_ != nullptr;
    info.line = zyltorm::LineSettingsText(options_.line);
    info.timeoutMs = options_.timeoutMs;
    info.intervalMs = options_.intervalMs;
    info.count = options_.count;
    info.worstSampleMs = WorstSampleMs();
    info.date = LocalDate(WallClock::now());
    return info;
  }

  std::vector<Step> StepsOfRound(uint64_t round) const {
    std::vector<Step> steps;
    if (Demo()) {
      if (auto write = DemoWriteOfRound(round))
        steps.push_back({write->gate, Operation::Write, zyltorm::ParseValues(gates_[write->gate], write->value)});
    }
    const Operation op = options_.writeValue ? Operation::Write : Operation::Read;
    for (size_t i = 0; i < gates_.size(); ++i) steps.push_back({i, op, writeValues_[i]});
    return steps;
  }

  // A sample that gets no answer: every try waits the read time-out, with the
  // driver's pauses between; a bit write reads the word first, then writes it.
  double WorstSampleMs() const {
    const double oneExchange = kTries * options_.timeoutMs + (kTries - 1) * kPauseBetweenTriesMs;
    bool bitWrite = false;
    if (options_.writeValue)
      for (const auto &gate : gates_) bitWrite = bitWrite || gate.address.size() == 7 || gate.address.size() == 8;
    return bitWrite ? 2 * oneExchange : oneExchange;
  }

  // One read or write as the driver does it, on a thread of its own so that a
  // Ctrl-C need not wait for all its tries.
  struct Transaction {
    zyltorm::Result<std::vector<zyltorm::Value>> done;
    double latencyMs = 0;
  };

  Sample Execute(const Step &step, uint64_t round) {
    const zyltorm::Gate &gate = gates_[step.gate];
    Sample sample;
    sample.round = round;
    sample.gate = &gate;
    sample.op = step.op;
    sample.time = WallClock::now();
    auto transaction = std::make_shared<Transaction>();
    const auto start = SteadyClock::now();
    std::unique_ptr<Task> task = StartTask([this, transaction, &gate, step] {
      // The driver's messages go to the thread that made the call.
      std::unique_ptr<zyltorm::LogCapture> echo;
      if (options_.verbose) {
        echo = std::make_unique<zyltorm::LogCapture>();
        echo->SetListener(&EchoMessage);
      }
      const auto begun = SteadyClock::now();
      if (step.op == Operation::Write) {
        static_cast<zyltorm::Outcome &>(transaction->done) = line_->Write(gate, step.values);
        transaction->done.value = step.values;
      } else {
        transaction->done = line_->Read(gate);
      }
      transaction->latencyMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - begun).count();
    });
    if (!Await(*task)) {
      // Given up: the driver still tries on its own thread, which the end of
      // the process stops.
      abandoned_ = std::move(task);
      sample.interrupted = true;
      sample.latencyMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      sample.reason = sample.plain = step.op == Operation::Write
                                         ? "interrupted; the write may or may not have been carried out"
                                         : "interrupted before the driver's last try";
      return sample;
    }
    const auto &done = transaction->done;
    sample.latencyMs = transaction->latencyMs;
    sample.result = done.result;
    remoteFailed_ = remote_ && done.result == ZYL_COMM_ERROR;
    if (done.ok()) {
      sample.values = done.value;
      return sample;
    }
    sample.reason = done.Reason();
    sample.plain = done.PlainReason();
    // Until the device is opened anew the driver still holds the one that
    // went away, whether or not another is at its name by now.
    if (!remote_ && done.result == ZYL_COMM_ERROR && (deviceGone_ || DeviceGone())) {
      sample.plain = kDeviceGone;
      ++goneSamples_;
      deviceGone_ = true;
    }
    return sample;
  }

  // Waits for a transaction to end; after a Ctrl-C for about one read
  // time-out more, after a second not at all. False when given up.
  bool Await(Task &task) {
    std::optional<SteadyClock::time_point> giveUp;
    while (!task.Wait(20)) {
      if (!Interrupted()) continue;
      const auto now = SteadyClock::now();
      if (!giveUp) giveUp = now + std::chrono::milliseconds(std::min(options_.timeoutMs, kLongestGraceMs) + 100);
      if (g_interrupts > 1 || now >= *giveUp) return false;
    }
    return true;
  }

  // Under --trace the driver holds the relay's pseudo-terminal, which stays
  // sound whatever happens to the device: the relay is the one that loses the
  // device and opens it anew, and the driver keeps its port.
  bool DeviceGone() const { return relay_ ? relay_->DeviceGone() : DeviceIdentity(portName_) != openedDevice_; }
  bool ReopenDevice() {
    if (relay_) return relay_->ReopenDevice();
    if (!line_->Reopen().ok()) return false;
    openedDevice_ = DeviceIdentity(portName_);
    return true;
  }

  // A device that went away (unplugged, or the program serving it ended) and
  // is there again is opened anew, so a long poll goes on by itself.
  void ReopenWhenBack() {
    if (remote_) {
      // The host API's relay reconnects by itself; a reopen takes the
      // connection it has, once the driver's port hung up.
      if (!remoteFailed_ || !line_->ReOpenCom().ok()) return;
      remoteFailed_ = false;
      std::fprintf(stderr, "zylpoll: port %s is open again\n", display_.c_str());
      return;
    }
    if (!deviceGone_ || DeviceIdentity(portName_).empty()) return;
    if (!ReopenDevice()) return;
    deviceGone_ = false;
    std::fprintf(stderr, "zylpoll: port %s is back and open again\n", display_.c_str());
  }

  void WaitUntil(SteadyClock::time_point when) {
    while (!Interrupted()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - SteadyClock::now()).count();
      if (left <= 0) return;
      SleepMs(static_cast<uint32_t>(std::min<long long>(left, 20)));
    }
  }

  void Poll() {
    Progress progress(IsTerminal(stderr) && !IsTerminal(stdout) && !options_.verbose && !options_.trace);
    auto next = SteadyClock::now();
    for (uint64_t round = 1; !Interrupted() && (options_.count == 0 || round <= options_.count); ++round) {
      if (round > 1) WaitUntil(next);
      next += std::chrono::milliseconds(options_.intervalMs);
      for (const Step &step : StepsOfRound(round)) {
        if (Interrupted()) break;
        ReopenWhenBack();
        const Sample sample = Execute(step, round);
        stats_.Add(sample);
        progress.Clear();
        report_->Add(sample);
        progress.Update(stats_, round);
      }
    }
    progress.Clear();
  }

  int Verdict() const {
    const uint64_t samples = stats_.Samples();
    uint64_t refused = 0;
    for (const auto &gate : stats_.All()) {
      auto it = gate.errors.find(ZYL_FAILED);
      if (it != gate.errors.end()) refused += it->second;
    }
    const uint64_t failed = stats_.Errors() - refused;
    const std::string of = " of " + std::to_string(samples) + " samples";
    if (failed != 0 && goneSamples_ == failed) {
      std::fprintf(stderr,
                   "zylpoll: the device on %s went away (unplugged, or the program serving it ended): %llu%s "
                   "failed; plug it in or start it again, and zylpoll opens it anew\n",
                   display_.c_str(), static_cast<unsigned long long>(failed), of.c_str());
      return kExitCommFailure;
    }
    if (failed != 0) {
      std::fprintf(stderr,
                   "zylpoll: communication failure on %s in %llu%s (no answer or bad block check): check the cable, "
                   "the instrument's group and unit, the line settings (--line), or raise --timeout\n",
                   display_.c_str(), static_cast<unsigned long long>(failed), of.c_str());
      return kExitCommFailure;
    }
    if (refused != 0) {
      std::fprintf(stderr,
                   "zylpoll: the instrument refused %llu%s or answered with unusable data: check the gate's "
                   "mnemonic and format letter, its --type, and that the parameter is writable\n",
                   static_cast<unsigned long long>(refused), of.c_str());
      return kExitRefused;
    }
    return kExitOk;
  }

  const Options &options_;
  std::vector<zyltorm::Gate> gates_;
  std::vector<std::vector<zyltorm::Value>> writeValues_;
  std::optional<zyltorm::Driver> driver_;
  std::unique_ptr<zyltorm::LogCapture> echo_;
  std::unique_ptr<zyltorm::Line> line_;
  std::unique_ptr<Simulator> simulator_;
  TraceDecoder decoder_;
  std::unique_ptr<TraceRelay> relay_;
  std::string display_;
  std::string portName_;  // the device as the driver names it, without the relay of --trace
  bool deviceGone_ = false;
  bool remote_ = false;        // a port on a terminal server
  bool remoteFailed_ = false;  // its last sample got no answer: the connection may be gone
  std::string openedDevice_;  // DeviceIdentity of the port the driver opened, without --trace
  uint64_t goneSamples_ = 0;
  std::unique_ptr<Task> abandoned_;  // the transaction given up at Ctrl-C
  std::unique_ptr<Report> report_;
  Statistics stats_;
};

}  // namespace

int RunSession(const Options &options) { return Session(options).Run(); }

}  // namespace zylpoll
