#include "modbus_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "event_log.h"

namespace zylgate {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 7;
constexpr size_t kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;
// While a write waits for its line, the loop looks at it this often; and at
// a request that arrived in part (its bytes wait in the socket, which would
// report it readable all the time).
constexpr std::chrono::milliseconds kWriteLook{5};
constexpr std::chrono::milliseconds kPartLook{10};

uint16_t Word(const uint8_t *at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The length libmodbus reads for a function it serves, from the frame's own
// fields: when it differs from the header's, the frame is refused here, so
// that libmodbus never waits for bytes that will not come.
size_t FunctionLength(const uint8_t *frame, size_t available) {
  switch (frame[7]) {
    case 1: case 2: case 3: case 4: case 5: case 6: return kHeader + 5;
    case 15: case 16: return available > 12 ? kHeader + 6 + frame[12] : 0;
    default: return 0;
  }
}

// The numeric address of a peer, the key of the per-client cap.
std::string ClientAddress(const sockaddr_storage &address) {
  char host[NI_MAXHOST] = "";
  const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  getnameinfo(reinterpret_cast<const sockaddr *>(&address), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

}  // namespace

struct ModbusServer::Connection {
  int fd = -1;
  std::string client;
  Clock::time_point lastRequest;
  std::optional<Clock::time_point> partSince;  // a request's first bytes arrived then
  std::unique_ptr<ModbusWrite> write;          // waiting for its lines: nothing more is read
  ModbusFrame out;                             // what the socket did not take yet
  // An answer the client is owed: a write waiting for its lines, or a response going out.
  bool Owed() const { return write || !out.empty(); }
};

ModbusServer::ModbusServer(const ModbusConfig &config, ModbusHandler handler)
    : config_(config), handler_(std::move(handler)) {}

ModbusServer::~ModbusServer() {
  Stop();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  if (context_) modbus_free(context_);
}

bool ModbusServer::Bind(std::string *error) {
  const std::string where = "modbus listen " + config_.listenHost + ":" + std::to_string(config_.listenPort);
  context_ = modbus_new_tcp_pi(config_.listenHost.c_str(), std::to_string(config_.listenPort).c_str());
  if (!context_) {
    *error = where + ": " + modbus_strerror(errno);
    return false;
  }
  // Every frame is whole in the socket before libmodbus reads it: a wait
  // between its bytes would be a fault, never a slow client.
  modbus_set_byte_timeout(context_, 0, 20000);
  listenFd_ = modbus_tcp_pi_listen(context_, 64);
  if (listenFd_ < 0) {
    *error = where + ": " + modbus_strerror(errno);
    return false;
  }
  fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length);
  port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return true;
}

void ModbusServer::Start() { thread_ = std::thread([this] { Run(); }); }

void ModbusServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !thread_.joinable()) return;
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The eventfd cannot be full: one write is all it ever gets.
  }
  thread_.join();
  while (!connections_.empty()) Close(connections_.size() - 1);
}

ModbusStats ModbusServer::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void ModbusServer::Count(uint8_t function, uint8_t exception) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.requests[{function, exception}];
}

void ModbusServer::Close(size_t at) {
  close(connections_[at]->fd);
  const auto count = perClient_.find(connections_[at]->client);
  if (count != perClient_.end() && --count->second == 0) perClient_.erase(count);
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(at));
  std::lock_guard<std::mutex> lock(mutex_);
  stats_.open = connections_.size();
}

void ModbusServer::Run() {
  std::vector<pollfd> polled;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Connections past their time, and writes their lines have answered.
    std::chrono::milliseconds wait = std::chrono::seconds(1);
    for (size_t i = connections_.size(); i-- > 0;) {
      Connection &connection = *connections_[i];
      if (connection.write) {
        if (auto response = connection.write->Poll(now)) {
          Count(connection.write->Function(), (*response)[7] & 0x80 ? (*response)[8] : 0);
          connection.write.reset();
          connection.lastRequest = now;
          connection.out = std::move(*response);
          if (!Send(&connection)) Close(i);
        } else {
          wait = std::min(wait, kWriteLook);
        }
        continue;
      }
      const bool late = connection.partSince && now - *connection.partSince > kFrameTime;
      const bool idle = now - connection.lastRequest > config_.idleTimeout;
      if (connection.partSince && !late && !idle) {
        if (!Receive(&connection)) Close(i);
        else if (connection.partSince) wait = std::min(wait, kPartLook);
        continue;
      }
      if (!late && !idle) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++(late ? stats_.malformed : stats_.idle);
      }
      Close(i);
    }
    // Out of descriptors, the listening socket stays readable: left alone a while rather than spun on.
    const bool accepting = now >= acceptAgain_;
    if (!accepting) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(acceptAgain_ - now) +
                                              std::chrono::milliseconds(1));
    polled.assign({pollfd{wakeFd_, POLLIN, 0}, pollfd{listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0}});
    for (const auto &connection : connections_) {
      short events = 0;
      if (!connection->out.empty()) events = POLLOUT;
      else if (!connection->write && !connection->partSince) events = POLLIN;
      polled.push_back(pollfd{connection->fd, events, 0});
    }
    if (poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      LogEvent(std::string("modbus: poll failed: ") + std::strerror(errno));
      return;
    }
    if (polled[0].revents) return;
    // From the last, so that closing one leaves the indices before it alone.
    for (size_t i = polled.size(); i-- > 2;) {
      if (!polled[i].revents) continue;
      Connection *connection = connections_[i - 2].get();
      bool ok = true;
      if (polled[i].revents & POLLOUT) ok = Send(connection);
      else if (polled[i].events & POLLIN) ok = Receive(connection);
      // Not reading (a write waits, a request arrives in part): only a hang-up or an error reports it.
      else ok = !(polled[i].revents & (POLLHUP | POLLERR | POLLNVAL));
      if (!ok) Close(i - 2);
    }
    if (polled[1].revents) Accept();
    LogClosures(Clock::now());
  }
}

bool ModbusServer::Admit(const std::string &client) {
  const auto held = perClient_.find(client);
  if (held != perClient_.end() && held->second >= config_.maxConnectionsPerClient) return false;
  if (connections_.size() < config_.maxConnections) return true;
  // Full: the longest idle connection of the address that holds the most
  // makes room, so that a newcomer is served however one address hoards.
  // One whose request is arriving in part may go too (nothing of it was
  // taken), else dribbling bytes would keep a hoard safe; one owed an
  // answer may not.
  size_t victim = connections_.size();
  for (size_t i = 0; i < connections_.size(); ++i) {
    const Connection &candidate = *connections_[i];
    if (candidate.Owed()) continue;
    if (victim == connections_.size()) {
      victim = i;
      continue;
    }
    const Connection &chosen = *connections_[victim];
    const size_t holds = perClient_.at(candidate.client), chosenHolds = perClient_.at(chosen.client);
    if (holds > chosenHolds || (holds == chosenHolds && candidate.lastRequest < chosen.lastRequest)) victim = i;
  }
  // Every one owed an answer: each comes within its bound, and the newcomer tries again.
  if (victim == connections_.size()) return false;
  Close(victim);
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.evicted;
  return true;
}

// A flood of refusals is one line a minute, not one each.
void ModbusServer::LogClosures(Clock::time_point now) {
  if (now - lastClosureLog_ < std::chrono::minutes(1)) return;
  std::pair<uint64_t, uint64_t> closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed = {stats_.refused, stats_.evicted};
  }
  if (closed == closuresLogged_) return;
  LogEvent("modbus: connection caps (" + std::to_string(config_.maxConnections) + " in all, " +
           std::to_string(config_.maxConnectionsPerClient) + " per client address) since the last report: " +
           std::to_string(closed.first - closuresLogged_.first) + " refused, " +
           std::to_string(closed.second - closuresLogged_.second) + " idle closed to make room");
  closuresLogged_ = closed;
  lastClosureLog_ = now;
}

void ModbusServer::Accept() {
  // A few at a time, so that a flood of connections never holds the loop.
  for (int i = 0; i < 16; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptAgain_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    const std::string client = ClientAddress(address);
    if (!Admit(client)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.refused;
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->client = client;
    connection->lastRequest = Clock::now();
    ++perClient_[client];
    connections_.push_back(std::move(connection));
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.accepted;
    stats_.open = connections_.size();
  }
}

bool ModbusServer::Receive(Connection *connection) {
  uint8_t frame[kMaxFrame];
  const ssize_t peeked = recv(connection->fd, frame, sizeof frame, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return false;  // the client closed it
  if (peeked < 0) return errno == EAGAIN || errno == EINTR;
  const auto have = static_cast<size_t>(peeked);
  const auto malformed = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.malformed;
    return false;
  };
  if (have >= 6 && (Word(frame + 2) != 0 || Word(frame + 4) < 2 || Word(frame + 4) > kMaxFrame - 6)) return malformed();
  const size_t length = have >= 6 ? 6u + Word(frame + 4) : kMaxFrame;
  if (have < length) {
    if (!connection->partSince) connection->partSince = Clock::now();
    return true;
  }
  connection->partSince.reset();
  size_t taken = 0;
  if (const size_t expected = FunctionLength(frame, have)) {
    if (expected != length) return malformed();
    modbus_set_socket(context_, connection->fd);
    const int received = modbus_receive(context_, frame);
    modbus_set_socket(context_, -1);
    if (received != static_cast<int>(length)) return malformed();
    taken = length;
  } else {
    // A function not served: taken as the header says, and answered 0x01.
    if (recv(connection->fd, frame, length, MSG_DONTWAIT) != static_cast<ssize_t>(length)) return malformed();
    taken = length;
  }
  ModbusResult result = handler_.Handle(frame, taken);
  if (result.Close()) return malformed();
  connection->lastRequest = Clock::now();
  if (result.write) {
    connection->write = std::move(result.write);
    return true;
  }
  Count(result.function, result.exception);
  connection->out = std::move(result.response);
  return Send(connection);
}

bool ModbusServer::Send(Connection *connection) {
  const ssize_t sent = send(connection->fd, connection->out.data(), connection->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return errno == EAGAIN || errno == EINTR;
  connection->out.erase(connection->out.begin(), connection->out.begin() + sent);
  return true;
}

}  // namespace zylgate
