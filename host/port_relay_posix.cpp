// The relay of a remote port on POSIX: a pseudo-terminal in packet mode for
// the driver, a TCP connection to the terminal server, and a thread between.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "port_relay.h"
#include "posix_line.h"
#include "relay_back_off.h"
#include "telnet_link.h"

namespace zyltorm {

const char *const kRemotePortsRefused = "";

namespace {

using Clock = std::chrono::steady_clock;
using posix_line::Descriptor;

// Long enough for a terminal server across a plant's network, short enough
// that a host's reopen does not stall its line for long.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// A server that takes none of our bytes for this long is gone.
constexpr int kSendTimeoutMs = 10000;
// A peer that stopped answering is found by keep-alive probes after 10 s of
// silence, 3 probes 5 s apart.
constexpr int kKeepIdleS = 10, kKeepIntervalS = 5, kKeepCount = 3;

std::string SystemError(const std::string &what, int error = errno) { return what + ": " + std::strerror(error); }

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

void SetSocketOptions(int fd) {
  const int on = 1;
  // A poll is a few bytes that must leave at once, not wait for more.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  const unsigned unacknowledgedMs = kSendTimeoutMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

using StopCheck = std::function<bool()>;

// Waits for a connect to end; false when the relay stops meanwhile.
int AwaitConnect(int fd, int wake, const StopCheck &stopping, Clock::time_point deadline) {
  while (true) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int ready = poll(fds, 2, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[0].revents != 0) return ready;
    if (stopping()) return -1;
    char bytes[64];
    while (read(wake, bytes, sizeof bytes) > 0) {
    }
  }
}

// One address, by a connect that stopping the relay cuts short.
Descriptor ConnectTo(const addrinfo &address, int wake, const StopCheck &stopping, Clock::time_point deadline,
                     std::string *error) {
  Descriptor fd(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (fd.get() < 0) {
    *error = SystemError("cannot make a socket");
    return fd;
  }
  if (connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
    *error = std::strerror(errno);
    return Descriptor();
  }
  const int ready = AwaitConnect(fd.get(), wake, stopping, deadline);
  if (ready <= 0) {
    *error = ready == 0 ? "no answer within " + std::to_string(kConnectTimeout.count()) + " s" : "stopped";
    return Descriptor();
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
    *error = std::strerror(failure != 0 ? failure : errno);
    return Descriptor();
  }
  SetSocketOptions(fd.get());
  return fd;
}

// Each address of the host in turn (a name may give IPv6 and IPv4 ones).
Descriptor Connect(const RemotePort &port, int wake, const StopCheck &stopping, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *addresses = nullptr;
  const int found = getaddrinfo(port.host.c_str(), std::to_string(port.port).c_str(), &hints, &addresses);
  if (found != 0) {
    *error = "cannot resolve " + port.host + ": " + gai_strerror(found);
    return Descriptor();
  }
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  Descriptor connected;
  for (const addrinfo *address = addresses; address != nullptr && connected.get() < 0; address = address->ai_next)
    connected = ConnectTo(*address, wake, stopping, deadline, error);
  freeaddrinfo(addresses);
  return connected;
}

bool SendAll(int fd, const std::string &bytes) {
  size_t sent = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  while (sent < bytes.size()) {
    const ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, RemainingMs(deadline)) == 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Bytes for the driver. Its terminal's input is bounded as a port's is: what
// the driver leaves unread past that is lost, as on an overrun line.
void PassToTerminal(int master, const char *bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(master, bytes, count);
    if (written <= 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

class PosixPortRelay : public PortRelay {
 public:
  PosixPortRelay(const RemotePort &port, const LineSettings &line) : port_(port), line_(line) {}
  ~PosixPortRelay() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw Error(SystemError("cannot make the relay's wake-up pipe"));
    wakeRead_.Reset(ends[0]);
    wakeWrite_.Reset(ends[1]);
    thread_ = std::thread([this] { Run(); });
  }

  std::string Terminal(std::string *error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!terminal_.empty()) return terminal_;
    const uint64_t before = attemptsEnded_;
    attemptWanted_ = true;
    Wake();
    ended_.wait_for(lock, kConnectTimeout + std::chrono::seconds(2), [&] { return attemptsEnded_ > before; });
    if (terminal_.empty()) *error = lastError_.empty() ? Where() + ": not connected" : lastError_;
    return terminal_;
  }

  void SetLine(const LineSettings &line) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      line_ = line;
      lineChanged_ = true;
    }
    Wake();
  }

 private:
  std::string Where() const {
    const bool v6 = port_.host.find(':') != std::string::npos;
    return (v6 ? "[" + port_.host + "]" : port_.host) + ":" + std::to_string(port_.port);
  }

  void Wake() {
    const char wake = 1;
    if (write(wakeWrite_.get(), &wake, 1) < 0) {
      // A full pipe wakes the thread all the same.
    }
  }

  void DrainWake() {
    char bytes[64];
    while (read(wakeRead_.get(), bytes, sizeof bytes) > 0) {
    }
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void Run() {
    RelayBackOff retry;
    while (!Stopping()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        attemptWanted_ = false;
      }
      std::string error;
      Descriptor socket = Connect(port_, wakeRead_.get(), [this] { return Stopping(); }, &error);
      if (socket.get() >= 0) {
        retry.Reset();
        error = Carry(socket.get());
      } else {
        error = "cannot connect to " + Where() + ": " + error;
      }
      EndAttempt(error);
      WaitForRetry(retry.Next());
    }
  }

  void EndAttempt(const std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminal_.clear();
    lastError_ = error;
    ++attemptsEnded_;
    ended_.notify_all();
  }

  void WaitForRetry(Clock::duration retry) {
    const Clock::time_point due = Clock::now() + retry;
    while (!Stopping()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (attemptWanted_) return;
      }
      pollfd wake{wakeRead_.get(), POLLIN, 0};
      if (poll(&wake, 1, RemainingMs(due)) == 0) return;
      DrainWake();
    }
  }

  // Makes the terminal, announces it and carries the line until the
  // connection is lost or the relay stops; why it ended (empty: stopped).
  std::string Carry(int socket) {
    Descriptor master, slave;
    std::string terminal;
    std::string error = posix_line::OpenPseudoTerminal(&master, &slave, &terminal);
    const int on = 1;
    if (error.empty() && (ioctl(master.get(), TIOCPKT, &on) != 0 || fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0))
      error = SystemError("cannot set up " + terminal);
    if (!error.empty()) return error;
    const bool telnet = port_.protocol == RemotePort::Protocol::Rfc2217;
    TelnetLink link;
    TakeLineChange();  // the settings of now go with the greeting
    if (telnet && !SendAll(socket, link.Start(CurrentLine()))) return Lost("cannot send to it");
    try {
      Announce(DriverPortName(terminal));
    } catch (const Error &refused) {
      return refused.what();  // an exception must not end the relay's thread
    }
    while (true) {
      pollfd fds[3] = {{wakeRead_.get(), POLLIN, 0}, {master.get(), POLLIN, 0}, {socket, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Lost(SystemError("poll"));
      }
      if (fds[0].revents != 0) {
        DrainWake();
        if (Stopping()) return "";
        if (telnet && TakeLineChange() && !SendAll(socket, link.SetLine(CurrentLine())))
          return Lost("cannot send to it");
      }
      if (fds[1].revents != 0 && !FromDriver(master.get(), socket, telnet ? &link : nullptr))
        return Lost("cannot send to it");
      if (fds[2].revents != 0) {
        const std::string why = FromServer(socket, master.get(), telnet ? &link : nullptr);
        if (!why.empty()) return Lost(why);
      }
    }
  }

  std::string Lost(const std::string &why) const { return "connection to " + Where() + " lost: " + why; }

  void Announce(const std::string &terminal) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminal_ = terminal;
    lastError_.clear();
    ++attemptsEnded_;
    ended_.notify_all();
  }

  LineSettings CurrentLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
  }

  bool TakeLineChange() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lineChanged_, false);
  }

  // One packet of the terminal's master: the driver's bytes, or the news
  // that it discarded its input or output, which the server is asked to do
  // likewise. False when the server takes nothing.
  static bool FromDriver(int master, int socket, TelnetLink *link) {
    uint8_t packet[1 + 4096];
    const ssize_t count = read(master, packet, sizeof packet);
    if (count <= 0) return true;  // our own slave keeps it from hanging up
    if (packet[0] != TIOCPKT_DATA) {
      if (link == nullptr) return true;
      const std::string purge =
          link->Purge((packet[0] & TIOCPKT_FLUSHREAD) != 0, (packet[0] & TIOCPKT_FLUSHWRITE) != 0);
      return purge.empty() || SendAll(socket, purge);
    }
    const size_t size = static_cast<size_t>(count - 1);
    if (link == nullptr) return SendAll(socket, std::string(reinterpret_cast<char *>(packet + 1), size));
    std::string escaped;
    TelnetLink::Escape(packet + 1, size, &escaped);
    return SendAll(socket, escaped);
  }

  // What the server sent; why the connection ended, empty while it lasts.
  static std::string FromServer(int socket, int master, TelnetLink *link) {
    uint8_t bytes[4096];
    const ssize_t count = recv(socket, bytes, sizeof bytes, 0);
    // Acknowledged at once, every time (the kernel forgets it): a server
    // that holds its next bytes of a reply until the first are acknowledged
    // (Nagle's algorithm) would otherwise wait for our delayed ACK, 40 ms.
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return "";
    if (count == 0) return "closed by the server";
    if (count < 0) return std::strerror(errno);
    if (link == nullptr) {
      PassToTerminal(master, reinterpret_cast<char *>(bytes), static_cast<size_t>(count));
      return "";
    }
    std::string data, reply;
    link->Take(bytes, static_cast<size_t>(count), &data, &reply);
    PassToTerminal(master, data.data(), data.size());
    return reply.empty() || SendAll(socket, reply) ? "" : "cannot send to it";
  }

  const RemotePort port_;
  std::thread thread_;
  Descriptor wakeRead_, wakeWrite_;
  std::mutex mutex_;  // over what follows
  std::condition_variable ended_;
  LineSettings line_;
  bool lineChanged_ = false;
  bool stopping_ = false;
  bool attemptWanted_ = false;
  uint64_t attemptsEnded_ = 0;  // connected or failed
  std::string terminal_;        // empty while not connected
  std::string lastError_;
};

}  // namespace

std::shared_ptr<PortRelay> StartPortRelay(const RemotePort &port, const LineSettings &line) {
  auto relay = std::make_shared<PosixPortRelay>(port, line);
  relay->Start();
  return relay;
}

}  // namespace zyltorm
