#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "event_log.h"
#include "json_text.h"

namespace zylgate {

using SteadyClock = std::chrono::steady_clock;

// One accepted TCP connection.
struct HttpServer::Connection {
  int fd = -1;
  std::string client;             // its IP address, for the per-client cap
  bool counted = false;           // within the caps (else refused)
  bool whole = false;             // the request under way has arrived whole
  bool encodedNul = false;        // its URL decoded a NUL (the event thread's own)
  SteadyClock::time_point since;  // its opening or its previous answer
};

// One request on a connection, from its headers to its answer.
struct HttpServer::Exchange {
  Connection *connection = nullptr;
  std::string body;
  bool tooLarge = false;
  bool encodedNul = false;
  std::unique_ptr<PendingResponse> pending;
  std::optional<HttpResponse> ready;  // a pending answer, once there
};

namespace {

// Room for connections beyond the caps, to be told 503 before they are closed;
// past it libmicrohttpd closes them unanswered.
constexpr size_t kRefusalRoom = 64;
// File descriptors kept for the store, the lines, the broker and the logs.
constexpr rlim_t kReservedFiles = 128;
// How often waiting writes are looked at: the delay a write's answer may add.
constexpr auto kPendingTick = std::chrono::milliseconds(10);
constexpr auto kSweepTick = std::chrono::milliseconds(250);
// Event threads, each with its own epoll and share of the connections: an
// answer that takes long to make (a week's chart, the list of 10,000 gates)
// holds up only the connections of its thread.
constexpr unsigned int kEventThreads = 4;

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string ClientAddress(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char host[NI_MAXHOST] = "";
  if (!info || !info->client_addr) return "";
  const socklen_t size = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  getnameinfo(info->client_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

// Sent straight to a connection beyond the caps, before any request: it
// learns why at once instead of waiting on a silent socket.
void Refuse(int fd, const std::string &why) {
  const std::string body = JsonText(nlohmann::json{{"error", why}, {"status", 503}}) + "\n";
  const std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_RDWR);
}

MHD_Result Collect(void *cls, MHD_ValueKind, const char *key, const char *value) {
  static_cast<std::vector<std::pair<std::string, std::string>> *>(cls)->emplace_back(key ? key : "",
                                                                                     value ? value : "");
  return MHD_YES;
}

// 1000 connections and more want more than the usual soft limit of 1024.
rlim_t RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace

struct HttpServer::Callbacks {
  static MHD_Result Request(void *self, MHD_Connection *connection, const char *url, const char *method, const char *,
                            const char *upload, size_t *uploadSize, void **exchange) {
    return static_cast<HttpServer *>(self)->Request(connection, url, method, upload, uploadSize, exchange) ? MHD_YES
                                                                                                           : MHD_NO;
  }
  static void Connection(void *self, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<HttpServer *>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      server->Opened(connection, context);
    else
      server->Closed(static_cast<HttpServer::Connection *>(*context));
  }
  static void Completed(void *self, MHD_Connection *, void **exchange, MHD_RequestTerminationCode) {
    static_cast<HttpServer *>(self)->Completed(static_cast<Exchange *>(*exchange));
    *exchange = nullptr;
  }
  // libmicrohttpd's own decoding of the path and of each query argument,
  // which then reach the handler as texts that end at the first NUL: one
  // decoded is marked on the connection, for its request to be refused.
  static size_t Unescape(void *, MHD_Connection *connection, char *text) {
    const size_t length = MHD_http_unescape(text);
    if (std::memchr(text, '\0', length) != nullptr) {
      const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (info && info->socket_context) static_cast<HttpServer::Connection *>(info->socket_context)->encodedNul = true;
    }
    return length;
  }
};

HttpServer::HttpServer(Handler handler, HttpResponse tooLarge, HttpLimits limits)
    : handler_(std::move(handler)), tooLarge_(std::move(tooLarge)), limits_(limits) {}

HttpServer::~HttpServer() {
  Stop();
  if (listenFd_ >= 0) close(listenFd_);
}

bool HttpServer::Bind(const std::string &host, uint16_t port, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    for (addrinfo *address = found; address && listenFd_ < 0; address = address->ai_next) {
      const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      // SO_REUSEADDR alone: a restart binds again at once, but a second
      // gateway on a port in use is refused.
      const int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (bind(fd, address->ai_addr, address->ai_addrlen) == 0 && listen(fd, limits_.listenBacklog) == 0)
        listenFd_ = fd;
      else
        close(fd);
    }
    freeaddrinfo(found);
  }
  if (listenFd_ < 0) {
    *error = "cannot listen on " + host + ":" + service + " (in use, or not an address of this machine)";
    return false;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &size);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  return true;
}

bool HttpServer::Start(std::string *error) {
  const rlim_t files = RaiseFileLimit();
  const size_t room = files > kReservedFiles + kRefusalRoom * kEventThreads
                          ? files - kReservedFiles - kRefusalRoom * kEventThreads
                          : 16;
  if (limits_.maxConnections > room) {
    LogEvent("http: at most " + std::to_string(room) + " connections, not " + std::to_string(limits_.maxConnections) +
             ": the open-file limit is " + std::to_string(files));
    limits_.maxConnections = room;
  }
  daemon_ =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                       &Callbacks::Request, this, MHD_OPTION_LISTEN_SOCKET, listenFd_, MHD_OPTION_CONNECTION_LIMIT,
                       static_cast<unsigned int>(limits_.maxConnections + kRefusalRoom * kEventThreads),
                       MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(limits_.idleTimeout.count()),
                       MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Connection, this, MHD_OPTION_NOTIFY_COMPLETED,
                       &Callbacks::Completed, this, MHD_OPTION_THREAD_POOL_SIZE, kEventThreads,
                       MHD_OPTION_UNESCAPE_CALLBACK, &Callbacks::Unescape, this, MHD_OPTION_END);
  if (!daemon_) {
    *error = "the HTTP server did not start";
    return false;
  }
  listenFd_ = -1;  // the daemon's now: it closes it
  stopping_ = false;
  housekeeping_ = std::thread([this] { Housekeeping(); });
  return true;
}

void HttpServer::Stop() {
  if (!daemon_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  housekeeping_.join();
  FinishPending(true);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpServer::Opened(MHD_Connection *connection, void **context) {
  auto *record = new Connection;
  *context = record;
  const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  record->fd = info ? info->connect_fd : -1;
  record->client = ClientAddress(connection);
  record->since = SteadyClock::now();
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t &fromClient = perClient_[record->client];
    if (connections_.size() >= limits_.maxConnections) {
      ++refusedTotal_;
      refusal = "too many connections (" + std::to_string(limits_.maxConnections) + "); try again later";
    } else if (fromClient >= limits_.maxPerClient) {
      ++refusedClient_;
      refusal = "too many connections from " + record->client + " (" + std::to_string(limits_.maxPerClient) +
                "); close some and try again";
    } else {
      ++fromClient;
      record->counted = true;
      connections_.insert(record);
    }
    if (fromClient == 0) perClient_.erase(record->client);
  }
  if (!refusal.empty() && record->fd >= 0) Refuse(record->fd, refusal);
}

void HttpServer::Closed(Connection *record) {
  if (!record) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record->counted) {
      connections_.erase(record);
      auto count = perClient_.find(record->client);
      if (count != perClient_.end() && --count->second == 0) perClient_.erase(count);
    }
  }
  delete record;
}

void HttpServer::Completed(Exchange *exchange) {
  if (!exchange) return;
  if (Connection *record = exchange->connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    record->whole = false;
    record->since = SteadyClock::now();
  }
  delete exchange;
}

bool HttpServer::Request(MHD_Connection *connection, const char *url, const char *method, const char *upload,
                         size_t *uploadSize, void **slot) {
  auto *exchange = static_cast<Exchange *>(*slot);
  if (!exchange) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *record = info ? static_cast<Connection *>(info->socket_context) : nullptr;
    if (!record || !record->counted) return false;  // refused: closed unanswered
    exchange = new Exchange;
    exchange->connection = record;
    // Its URL was decoded before this first call; the next request's is not yet.
    exchange->encodedNul = std::exchange(record->encodedNul, false);
    *slot = exchange;
    return true;
  }
  if (*uploadSize > 0) {
    // Read to its end though too large, so that the client hears the 413
    // rather than a reset; the deadline bounds how long that may take.
    if (exchange->body.size() + *uploadSize > limits_.maxBody) exchange->tooLarge = true;
    if (!exchange->tooLarge) exchange->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return true;
  }
  if (exchange->ready) return Queue(connection, *exchange->ready);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange->connection->whole = true;
  }
  if (exchange->tooLarge) return Queue(connection, tooLarge_);
  HttpRequest request;
  request.method = method;
  request.path = url;
  request.body = std::move(exchange->body);
  request.encodedNul = exchange->encodedNul;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Collect, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &Collect, &request.headers);
  for (auto &header : request.headers) header.first = Lower(header.first);
  HttpAnswer answer = handler_(request);
  if (!answer.pending) return Queue(connection, answer.response);
  exchange->pending = std::move(answer.pending);
  MHD_suspend_connection(connection);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_.emplace_back(connection, exchange);
  }
  wake_.notify_all();
  return true;
}

bool HttpServer::Queue(MHD_Connection *connection, const HttpResponse &answer) {
  MHD_Response *response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char *>(answer.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  for (const auto &[name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

void HttpServer::Housekeeping() {
  auto lastSweep = SteadyClock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, suspended_.empty() ? kSweepTick : kPendingTick);
    if (stopping_) break;
    lock.unlock();
    FinishPending(false);
    if (SteadyClock::now() - lastSweep >= kSweepTick) {
      CloseLateRequests();
      lastSweep = SteadyClock::now();
    }
    lock.lock();
  }
}

void HttpServer::FinishPending(bool stopping) {
  std::vector<std::pair<MHD_Connection *, Exchange *>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = SteadyClock::now();
    WriteAnswer answer;
    auto keep = std::partition(suspended_.begin(), suspended_.end(), [&](const auto &entry) {
      return !stopping && entry.second->pending->slot->Settle(now, &answer) == WriteSlot::Look::Waiting;
    });
    done.assign(keep, suspended_.end());
    suspended_.erase(keep, suspended_.end());
  }
  for (auto &[connection, exchange] : done) {
    PendingResponse &pending = *exchange->pending;
    WriteAnswer answer;
    const WriteSlot::Look look = pending.slot->Settle(SteadyClock::now(), &answer);
    if (look == WriteSlot::Look::Answered) {
      exchange->ready = pending.finish(&answer);
    } else if (look == WriteSlot::Look::Late) {
      exchange->ready = pending.finish(nullptr);
    } else {
      // The server stops: a write not yet taken is withdrawn, one on the wire cut off.
      answer.fate = pending.slot->Withdraw() ? WriteAnswer::Fate::Stopping : WriteAnswer::Fate::CutOff;
      exchange->ready = pending.finish(&answer);
    }
    MHD_resume_connection(connection);
  }
}

void HttpServer::CloseLateRequests() {
  const auto now = SteadyClock::now();
  uint64_t refused = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection *record : connections_)
    if (!record->whole && now - record->since > limits_.requestDeadline && record->fd >= 0) {
      // The event thread sees the connection end and closes it.
      shutdown(record->fd, SHUT_RDWR);
      record->whole = true;  // once
      ++lateRequests_;
    }
  // A flood of refusals is one line a minute, not one each.
  refused = refusedTotal_ + refusedClient_;
  if (refused > refusalsLogged_ && now - lastRefusalLog_ >= std::chrono::minutes(1)) {
    LogEvent("http: refused " + std::to_string(refused - refusalsLogged_) +
             " connections beyond the connection caps (" + std::to_string(limits_.maxConnections) + " in all, " +
             std::to_string(limits_.maxPerClient) + " per client address)");
    refusalsLogged_ = refused;
    lastRefusalLog_ = now;
  }
}

HttpStats HttpServer::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  HttpStats stats;
  stats.connections = connections_.size();
  stats.refusedTotal = refusedTotal_;
  stats.refusedClient = refusedClient_;
  stats.late = lateRequests_;
  return stats;
}

}  // namespace zylgate
