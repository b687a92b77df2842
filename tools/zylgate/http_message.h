// HTTP as the gateway's handlers see it, apart from any socket: a request in,
// a response out. The server (http_server.h) fills the one and sends the
// other; tests and fuzzers call the handlers with them directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "write_queue.h"

namespace zylgate {

struct HttpRequest {
  std::string method;
  std::string path;                                          // decoded: "/api/v1/gates/pv" (any bytes)
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The path or a query argument decoded a NUL (%00), where the server's
  // texts end: what the handlers see of it was cut there.
  bool encodedNul = false;

  // The first value of a query parameter; nothing when absent.
  std::optional<std::string> Param(const std::string &name) const {
    for (const auto &[key, value] : query)
      if (key == name) return value;
    return std::nullopt;
  }
  // A header's first value; empty when absent.
  std::string Header(const std::string &lowerName) const {
    for (const auto &[key, value] : headers)
      if (key == lowerName) return value;
    return {};
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(const std::string &name, const std::string &value) { headers.emplace_back(name, value); }
};

// A response that waits for a line (a write): the server keeps the connection
// aside, without holding its event thread, until the answer is ready or the
// deadline has passed, then sends Finish's response.
struct PendingResponse {
  std::shared_ptr<WriteSlot> slot;
  // The answer, or null when the deadline passed before the line took the write.
  std::function<HttpResponse(const WriteAnswer *answer)> finish;
};

struct HttpAnswer {
  HttpResponse response;                     // when nothing is pending
  std::unique_ptr<PendingResponse> pending;  // else
};

}  // namespace zylgate
