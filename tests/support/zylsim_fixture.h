// Runs the instrument simulator for a test: zylsim on a fresh pseudo-terminal with a given
// configuration and options, its device path, its values and counts, and a clean stop.
//
//   zyltest::Zylsim sim(R"({"instruments": [...]})", {"--fault", "silence=0.1", "--seed", "7"});
//   open sim.device() ...;
//   nlohmann::json now = sim.Dump();      // values and counters, as zylsim has them now
//   int status = sim.Stop();              // SIGTERM and wait; the destructor does it too
//
// Link the CMake target zylsim_fixture: it brings this header, nlohmann-json and ZYLSIM_PATH.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef ZYLSIM_PATH
#error "link the zylsim_fixture target: it defines ZYLSIM_PATH"
#endif

namespace zyltest {

class Zylsim {
 public:
  // Starts zylsim. config_json: the configuration as JSON text (empty: the built-in demo
  // plant). options: further command-line options (faults, seed, trace, blocks...). Throws
  // std::runtime_error with zylsim's messages when it does not come up.
  explicit Zylsim(const std::string &config_json = "",
                  const std::vector<std::string> &options = {}) {
    char pattern[] = "/tmp/zylsim-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::vector<std::string> args = {ZYLSIM_PATH, "--dump", DumpPath()};
    if (!config_json.empty()) {
      std::ofstream(File("config.json")) << config_json;
      args.push_back("--config");
      args.push_back(File("config.json"));
    }
    args.insert(args.end(), options.begin(), options.end());
    Launch(args);
  }

  ~Zylsim() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Zylsim(const Zylsim &) = delete;
  Zylsim &operator=(const Zylsim &) = delete;

  // The pseudo-terminal to open, e.g. /dev/pts/3.
  const std::string &device() const { return device_; }
  pid_t pid() const { return pid_; }
  // A folder of this run, removed with the fixture: a place for trace files and the like.
  std::string File(const std::string &name) const { return dir_ + "/" + name; }

  // The current values (in the configuration's schema) and the counters, under "counters".
  // Counts only what zylsim has taken so far: wait for its answer before asking.
  nlohmann::json Dump() {
    if (running()) {
      std::filesystem::remove(DumpPath());
      kill(pid_, SIGUSR1);
      WaitFor([&] { return std::filesystem::exists(DumpPath()) || !running(); }, "a dump");
    }
    std::ifstream in(DumpPath());
    return nlohmann::json::parse(in);
  }

  // The value of one parameter in a dump (a number, or a text for string forms, or the
  // composite's "fields").
  static nlohmann::json Value(const nlohmann::json &dump, char group, char unit,
                              const std::string &mnemonic, char channel = 0) {
    for (const auto &instrument : dump.at("instruments")) {
      if (instrument.at("group") != std::string(1, group) ||
          instrument.at("unit") != std::string(1, unit))
        continue;
      for (const auto &parameter : instrument.at("parameters")) {
        bool same_channel = channel == 0
                                ? !parameter.contains("channel")
                                : parameter.value("channel", "") == std::string(1, channel);
        if (parameter.at("mnemonic") == mnemonic && same_channel)
          return parameter.contains("fields") ? parameter.at("fields") : parameter.at("value");
      }
    }
    throw std::runtime_error("no parameter " + mnemonic + " in the dump");
  }

  bool running() {
    if (pid_ <= 0) return false;
    pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_ || done < 0) pid_ = -1;
    return pid_ > 0;
  }

  // Stops zylsim with SIGTERM (SIGKILL if it is still there after 10 s) and gives back its
  // wait status; 0 means it exited by itself with code 0. Safe to call again.
  int Stop() {
    if (running()) {
      kill(pid_, SIGTERM);
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
      }
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
    return status_;
  }

  // What zylsim wrote on standard error so far: messages, the trace without a file, and
  // the summary once it has stopped.
  std::string Stderr() const {
    std::ifstream in(dir_ + "/stderr.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string DumpPath() const { return dir_ + "/dump.json"; }

  template <typename Ready>
  void WaitFor(Ready ready, const char *what) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > give_up)
        throw std::runtime_error(std::string("zylsim gave no ") + what + " within 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void Launch(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int err = open(File("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err);
    stdout_fd_ = out[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
    device_ = FirstLine();
    if (device_.empty()) {
      Stop();
      throw std::runtime_error("zylsim did not start: " + Stderr());
    }
  }

  // The device path: the first line zylsim prints.
  std::string FirstLine() {
    std::string line;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd in{stdout_fd_, POLLIN, 0};
      if (poll(&in, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_fd_, &c, 1) != 1) return std::string();
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::string();
  }

  std::string dir_;
  std::string device_;
  pid_t pid_ = -1;
  int status_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace zyltest
