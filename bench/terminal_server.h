// Debian's ser2net as the terminal server of a benchmark: one accepter on
// loopback serving one device, raw or telnet with the COM port control
// option, without its wait for more characters, stopped with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace zylbench {

inline const char *kSer2net = "/usr/sbin/ser2net";

inline bool HaveTerminalServer() { return access(kSer2net, X_OK) == 0; }

class TerminalServer {
 public:
  TerminalServer(const std::string &device, bool telnet) : port_(FreePort()) {
    char folder[] = "/tmp/zylbench-ts-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    std::ofstream(folder_ + "/ser2net.yaml")
        << "connection: &line\n  accepter: " << (telnet ? "telnet(rfc2217)," : "") << "tcp,127.0.0.1," << port_
        << "\n  connector: serialdev," << device << ",9600n81,local\n"
        // Set for polling, as a plant's server for such a line should be: a
        // reply is sent on as it comes, not held for more characters.
        << "  options:\n    chardelay: false\n";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string config = folder_ + "/ser2net.yaml";
      execl(kSer2net, kSer2net, "-n", "-c", config.c_str(), "-P", "", static_cast<char *>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listening()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("ser2net does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TerminalServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::remove((folder_ + "/ser2net.yaml").c_str());
    rmdir(folder_.c_str());
  }
  TerminalServer(const TerminalServer &) = delete;
  TerminalServer &operator=(const TerminalServer &) = delete;

  std::string Name(bool telnet) const {
    return std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }
  bool Listening() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port_);
    const bool up = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return up;
  }

  int port_;
  std::string folder_;
  pid_t pid_ = -1;
};

}  // namespace zylbench
