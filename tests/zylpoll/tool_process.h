// Runs zylpoll as a user does, from a test: arguments in, exit code, standard
// output and standard error out; or in the background, to be watched,
// interrupted and finished. And a pseudo-terminal that nobody answers on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zyltest {

struct ToolResult {
  int exitCode = -1;  // -1: killed after the time allowed
  std::string out;
  std::string err;
};

class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string> &args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char *> argv;
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  ToolProcess(const ToolProcess &) = delete;
  ToolProcess &operator=(const ToolProcess &) = delete;

  // Waits until standard output holds the text; false after the time allowed.
  bool WaitForOutput(const std::string &text, std::chrono::milliseconds allowed) {
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    while (result_.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !Drain(50)) return result_.out.find(text) != std::string::npos;
    }
    return true;
  }

  void Signal(int signal) { kill(pid_, signal); }

  ToolResult Finish(std::chrono::seconds allowed = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    while (Drain(100)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        break;
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
  }

 private:
  // Reads what the pipes hold; false once both are at their end.
  bool Drain(int waitMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    poll(fds, 2, waitMs);
    Read(&out_, fds[0].revents, &result_.out);
    Read(&err_, fds[1].revents, &result_.err);
    return out_ >= 0 || err_ >= 0;
  }
  static void Read(int *fd, short events, std::string *into) {
    if (*fd < 0 || events == 0) return;
    char buffer[4096];
    const ssize_t count = read(*fd, buffer, sizeof buffer);
    if (count > 0) {
      into->append(buffer, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  ToolResult result_;
};

inline ToolResult RunTool(const std::vector<std::string> &args) { return ToolProcess(args).Finish(); }

// A pseudo-terminal with nobody answering: what the tool sends can be read
// from its other side.
class SilentLine {
 public:
  SilentLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ptsname(master_);
    // Held open here too, raw, so nothing is echoed and the master never hangs up.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    tcgetattr(slave_, &settings);
    cfmakeraw(&settings);
    tcsetattr(slave_, TCSANOW, &settings);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~SilentLine() {
    close(slave_);
    close(master_);
  }
  SilentLine(const SilentLine &) = delete;
  SilentLine &operator=(const SilentLine &) = delete;

  const std::string &path() const { return path_; }
  // Everything sent to the instrument so far.
  std::string Sent() {
    std::string bytes;
    char buffer[512];
    ssize_t count;
    while ((count = read(master_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(count));
    return bytes;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

}  // namespace zyltest
