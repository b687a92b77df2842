// The HTTP API, /metrics, /healthz, /readyz and the web page: routing and
// handlers, from a plain request to a plain response (http_message.h). It
// reads the live state and the history, hands writes to the lines through a
// submitter, and serves the metrics text it is given; it never touches a
// line, nor a socket (http_server.h does).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "history_reader.h"
#include "http_message.h"
#include "live_state.h"
#include "web_page.h"
#include "writes.h"

namespace zylgate {

struct ApiSettings {
  std::string gateway;
  bool writes = true;
  std::string token;
  std::string webRoot;
  int64_t heartbeatS = 60;
  nlohmann::json modbusMap = nullptr;  // served at /api/v1/modbus-map; null: no Modbus server
};

class HttpApi {
 public:
  // Larger request bodies are refused with 413.
  static constexpr size_t kMaxBody = 64 * 1024;
  static constexpr size_t kDefaultHistoryLimit = 1000;
  static constexpr size_t kMaxHistoryLimit = 100000;
  // Buckets of a reduced history (?points=): more than any screen is wide.
  static constexpr size_t kMaxTrendPoints = 10000;

  // metrics: the whole text of /metrics, rendered at each scrape.
  HttpApi(ApiSettings settings, const LiveState *state, const HistoryReader *history, WriteSubmitter submit,
          std::function<std::string()> metrics);

  // Any request, any bytes: an answer, never an exception.
  HttpAnswer Handle(const HttpRequest &request) const;

  // A response for a request too large to take.
  static HttpResponse TooLarge();

  // Write requests received (POST to a gate's write resource), taken or not.
  uint64_t WriteRequests() const { return writeRequests_; }

 private:
  // A resource: its path, where "{gate}" stands for one segment, a gate's
  // name; the methods it takes (others answer 405); and its handler, given
  // the gate's name ("" on a path without one).
  struct Route {
    const char *path;
    const char *methods;
    HttpAnswer (HttpApi::*handle)(const HttpRequest &request, const std::string &gate) const;
  };
  static const Route kRoutes[];

  HttpAnswer Dispatch(const HttpRequest &request) const;
  HttpAnswer Gates(const HttpRequest &request, const std::string &) const;
  HttpAnswer Gate(const HttpRequest &, const std::string &name) const;
  HttpAnswer History(const HttpRequest &request, const std::string &name) const;
  // A gate's samples as the query asks: a list, or reduced for a chart.
  HttpResponse Samples(const HttpRequest &request, const GateSnapshot &gate) const;
  HttpAnswer Write(const HttpRequest &request, const std::string &name) const;
  HttpAnswer ModbusMap(const HttpRequest &, const std::string &) const;
  HttpAnswer Metrics(const HttpRequest &, const std::string &) const;
  HttpAnswer Liveness(const HttpRequest &, const std::string &) const;
  HttpAnswer Readiness(const HttpRequest &, const std::string &) const;

  ApiSettings settings_;
  const LiveState *state_;
  const HistoryReader *history_;
  WriteSubmitter submit_;
  std::function<std::string()> metrics_;
  WebPage page_;
  mutable std::atomic<uint64_t> writeRequests_{0};
};

}  // namespace zylgate
