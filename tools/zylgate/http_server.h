// The HTTP transport: libmicrohttpd's event loops on a few epoll threads, so
// that idle or slow clients cost a socket each and never a thread. It bounds what a
// client can hold: connections in all and per client address (beyond them a
// connection gets 503 and is closed), a deadline for each request to arrive
// whole, an idle time-out, and the body size. A handler's answer that waits
// for a line (a write) suspends its connection until the answer is there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_stats.h"
#include "http_message.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace zylgate {

struct HttpLimits {
  size_t maxConnections = 2048;
  size_t maxPerClient = 256;  // per client IP address
  // From a connection's opening, or its previous answer, to the last byte
  // of a request's body; a connection that needs longer is closed.
  std::chrono::seconds requestDeadline{10};
  // Without a byte going either way (a client that stops reading an answer).
  std::chrono::seconds idleTimeout{30};
  size_t maxBody = 64 * 1024;
  int listenBacklog = 1024;
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest &)>;
  // tooLarge: the answer to a body beyond limits.maxBody.
  HttpServer(Handler handler, HttpResponse tooLarge, HttpLimits limits);
  ~HttpServer();

  // Listens on the address (port 0: any free port). False with a message.
  bool Bind(const std::string &host, uint16_t port, std::string *error);
  uint16_t Port() const { return port_; }
  // Serves on threads of its own until Stop(). False with a message.
  bool Start(std::string *error);
  // Answers waiting writes with 503 and closes every connection.
  void Stop();
  // Its connections: open, refused, closed at the deadline (no write requests:
  // the API counts those).
  HttpStats Stats() const;

  struct Connection;
  struct Exchange;

 private:
  struct Callbacks;  // libmicrohttpd's, in http_server.cpp

  bool Request(MHD_Connection *connection, const char *url, const char *method, const char *upload, size_t *uploadSize,
               void **exchange);
  void Opened(MHD_Connection *connection, void **context);
  void Closed(Connection *connection);
  void Completed(Exchange *exchange);
  bool Queue(MHD_Connection *connection, const HttpResponse &response);
  void Housekeeping();
  void FinishPending(bool stopping);
  void CloseLateRequests();

  Handler handler_;
  HttpResponse tooLarge_;
  HttpLimits limits_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  MHD_Daemon *daemon_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::set<Connection *> connections_;  // accepted, within the caps
  std::map<std::string, size_t> perClient_;
  std::vector<std::pair<MHD_Connection *, Exchange *>> suspended_;
  uint64_t refusedTotal_ = 0, refusedClient_ = 0, lateRequests_ = 0;
  uint64_t refusalsLogged_ = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  std::thread housekeeping_;
};

}  // namespace zylgate
