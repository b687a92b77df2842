// The operating system's part on POSIX: terminals, sleeping, port states,
// zylsim as a child process, and the pseudo-terminal relay of --trace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "posix_line.h"
#include "system.h"
#include "zyltorm/host.hpp"

namespace zylpoll {
namespace {

namespace posix_line = zyltorm::posix_line;

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const uint8_t *bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// zylsim serving a pseudo-terminal of its own; we learn the device through
// the link it makes, so its standard output needs no reading.
class ChildSimulator : public Simulator {
 public:
  ~ChildSimulator() override {
    if (pid_ > 0) Stop();
    if (!link_.empty()) unlink(link_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  const std::string &DevicePath() const override { return device_; }

  bool Start(const std::string &program, const std::vector<std::string> &arguments, bool showOutput,
             std::string *error) {
    char folder[] = "/tmp/zylpoll-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      *error = SystemError("cannot make a folder for the simulator's link");
      return false;
    }
    folder_ = folder;
    link_ = folder_ + "/port";
    if (access(program.c_str(), X_OK) != 0) {
      *error = "the simulator " + program + " is not there: build it (make) or name it with --sim";
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
      *error = SystemError("cannot start the simulator");
      return false;
    }
    if (pid_ == 0) RunChild(program, arguments, showOutput);
    return AwaitLink(error);
  }

 private:
  [[noreturn]] void RunChild(const std::string &program, const std::vector<std::string> &arguments, bool showOutput) {
    // Its own process group: a Ctrl-C at the terminal is ours to handle, and
    // the simulator must keep answering until we have printed the summary.
    setpgid(0, 0);
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      if (!showOutput) dup2(null, STDERR_FILENO);
    }
    std::vector<std::string> words = {program, "--link", link_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  bool AwaitLink(std::string *error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      char target[PATH_MAX];
      const ssize_t length = readlink(link_.c_str(), target, sizeof target - 1);
      if (length > 0) {
        device_.assign(target, static_cast<size_t>(length));
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error = "the simulator stopped before serving its port (exit status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                 "); run it alone to see why";
        return false;
      }
      SleepMs(10);
    }
    *error = "the simulator did not announce its port within 10 s";
    return false;
  }

  void Stop() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      SleepMs(10);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  std::string folder_, link_, device_;
};

class PtyRelay : public TraceRelay {
 public:
  PtyRelay(TraceSink traffic, IdleSink idle) : traffic_(std::move(traffic)), idle_(std::move(idle)) {}
  ~PtyRelay() override {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      Wake();
      thread_.join();
    }
  }
  const std::string &DriverPortName() const override { return driverName_; }

  bool DeviceGone() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceGone_;
  }

  bool ReopenDevice() override {
    posix_line::Descriptor fresh;
    if (!posix_line::OpenLine(devicePath_, line_, &fresh).empty()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    fresh_ = std::move(fresh);
    Wake();
    // Taken by the relay before the driver's next bytes: none of them goes
    // the way of the device that went away.
    taken_.wait(lock, [this] { return fresh_.get() < 0 || ended_; });
    return fresh_.get() < 0;
  }

  bool Start(const std::string &devicePath, const LineSettings &line, std::string *error) {
    devicePath_ = devicePath;
    line_ = line;
    // The real line as the driver would have it; the driver opens our pseudo-terminal.
    *error = posix_line::OpenLine(devicePath, line, &device_);
    if (error->empty()) *error = posix_line::OpenPseudoTerminal(&master_, &slave_, &driverName_);
    if (!error->empty()) return false;
    driverName_ = zyltorm::DriverPortName(driverName_);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = SystemError("cannot make the relay's wake-up pipe");
      return false;
    }
    wakeRead_.Reset(pipeEnds[0]);
    wakeWrite_.Reset(pipeEnds[1]);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

 private:
  // Has the relay's thread look at what it was asked: a device opened anew,
  // or the end.
  void Wake() {
    const char wake = 1;
    if (write(wakeWrite_.get(), &wake, 1) < 0) {
      // A full pipe wakes the thread all the same.
    }
  }

  // The requests, on the relay's thread; false to stop. The device that went
  // away is closed only when one opened anew takes its place, as the driver
  // keeps its port until it has opened the new one: till then the name of a
  // pseudo-terminal stays taken, and no other program's terminal given that
  // name can pass for the device come back.
  bool TakeRequests(bool *deviceUp) {
    char bytes[64];
    while (read(wakeRead_.get(), bytes, sizeof bytes) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh_.get() >= 0) {
      device_ = std::move(fresh_);
      *deviceUp = true;
      deviceGone_ = false;
      taken_.notify_all();
    }
    return !stopping_;
  }

  void MarkDeviceGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceGone_ = true;
  }

  // Passes what one side has to the other; false when the side read from is
  // gone. The driver's bytes to a device that went away are shown, and lost
  // as they would be on the wire.
  bool Pass(int from, int to, bool toInstrument) {
    uint8_t bytes[512];
    const ssize_t count = read(from, bytes, sizeof bytes);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (count <= 0) return false;
    traffic_(toInstrument, bytes, static_cast<size_t>(count));
    WriteAll(to, bytes, static_cast<size_t>(count));
    return true;
  }

  void Run() {
    bool deviceUp = true;  // false once it hung up: then it is no longer read
    bool quietSinceTraffic = true;
    while (true) {
      pollfd fds[3] = {{wakeRead_.get(), POLLIN, 0}, {master_.get(), POLLIN, 0}, {device_.get(), POLLIN, 0}};
      // Frames are told apart by the pauses between them: 20 ms of silence
      // after traffic closes whatever is pending.
      const int ready = poll(fds, deviceUp ? 3 : 2, quietSinceTraffic ? -1 : 20);
      if (ready < 0 && errno != EINTR) break;
      if (ready == 0) {
        idle_();
        quietSinceTraffic = true;
        continue;
      }
      if (fds[0].revents != 0) {
        if (!TakeRequests(&deviceUp)) break;
        continue;  // the device may have changed under fds[2]
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        Pass(master_.get(), device_.get(), true);
        quietSinceTraffic = false;
      }
      if (deviceUp && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        deviceUp = Pass(device_.get(), master_.get(), false);
        if (!deviceUp) MarkDeviceGone();
        quietSinceTraffic = false;
      }
    }
    // Stopping: the driver's last bytes (the closing EOT) may still wait.
    pollfd last{master_.get(), POLLIN, 0};
    while (poll(&last, 1, 0) > 0 && (last.revents & POLLIN) && Pass(master_.get(), device_.get(), true)) {
    }
    idle_();
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    taken_.notify_all();
  }

  TraceSink traffic_;
  IdleSink idle_;
  std::string devicePath_;
  LineSettings line_{};
  // device_ is the relay thread's alone once it runs.
  posix_line::Descriptor device_, master_, slave_, wakeRead_, wakeWrite_;
  std::string driverName_;
  std::thread thread_;
  mutable std::mutex mutex_;  // over what follows
  std::condition_variable taken_;
  posix_line::Descriptor fresh_;  // a device opened anew, until the relay takes it
  bool deviceGone_ = false;
  bool stopping_ = false;
  bool ended_ = false;
};

class ThreadTask : public Task {
 public:
  explicit ThreadTask(std::function<void()> work) : state_(std::make_shared<State>()) {
    // Ctrl-C is the main thread's to take: in the driver's wait on the line it
    // would only cut a try short. The new thread inherits the mask.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    // The state outlives us when the task is given up and runs on.
    thread_ = std::thread([state = state_, work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~ThreadTask() override {
    if (Wait(0))
      thread_.join();
    else
      thread_.detach();
  }
  bool Wait(uint32_t milliseconds) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_->done; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Task> StartTask(std::function<void()> work) { return std::make_unique<ThreadTask>(std::move(work)); }

bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

void SleepMs(uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void LocalTime(std::time_t time, std::tm *out) { localtime_r(&time, out); }
void UtcTime(std::time_t time, std::tm *out) { gmtime_r(&time, out); }

PortState ProbePort(const std::string &driverName) {
  switch (posix_line::ProbeDevice(zyltorm::DevicePathOf(driverName))) {
    case posix_line::DeviceState::Missing: return PortState::Missing;
    case posix_line::DeviceState::NoAccess: return PortState::NoAccess;
    case posix_line::DeviceState::HeldExclusively: return PortState::InUse;
    case posix_line::DeviceState::Available: break;
  }
  return PortState::Available;
}

std::string DeviceIdentity(const std::string &driverName) {
  return posix_line::DeviceIdentity(zyltorm::DevicePathOf(driverName));
}

std::unique_ptr<Simulator> StartSimulator(const std::string &program, const std::vector<std::string> &arguments,
                                          bool showOutput, std::string *error) {
  auto simulator = std::make_unique<ChildSimulator>();
  if (!simulator->Start(program, arguments, showOutput, error)) return nullptr;
  return simulator;
}

std::unique_ptr<TraceRelay> StartTraceRelay(const std::string &devicePath, const LineSettings &line, TraceSink traffic,
                                            IdleSink idle, std::string *error) {
  auto relay = std::make_unique<PtyRelay>(std::move(traffic), std::move(idle));
  if (!relay->Start(devicePath, line, error)) return nullptr;
  return relay;
}

}  // namespace zylpoll
