#include "http_api.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include "event_log.h"
#include "metrics.h"
#include "web_page.h"

namespace zylgate {
namespace {

using nlohmann::json;

constexpr const char *kJson = "application/json";

const std::regex kGatePath("/api/v1/gates/([^/]+)");
const std::regex kHistoryPath("/api/v1/gates/([^/]+)/history");
const std::regex kWritePath("/api/v1/gates/([^/]+)/write");

void Reply(httplib::Response &response, int status, const json &body) {
  response.status = status;
  response.set_content(body.dump() + "\n", kJson);
}

void Error(httplib::Response &response, int status, const std::string &message) {
  Reply(response, status, json{{"error", message}, {"status", status}});
}

void Reply(httplib::Response &response, const WriteReply &reply) {
  if (reply.lineDown) response.set_header("Retry-After", "5");
  Reply(response, reply.status, reply.body);
}

json TimeOrNull(const std::optional<SystemClock::time_point> &time) {
  if (!time) return nullptr;
  return IsoTime(std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

json GateJson(const GateSnapshot &gate) {
  return json{{"name", gate.name},
              {"line", gate.line},
              {"address", gate.address},
              {"type", KindName(gate.kind)},
              {"block", gate.block},
              {"writable", gate.writable},
              {"value", gate.value},
              {"quality", gate.quality},
              {"result", gate.result},
              {"message", gate.message},
              {"last_good", TimeOrNull(gate.lastGood)},
              {"last_poll", TimeOrNull(gate.lastPoll)},
              {"latency_ms", gate.latencyMs}};
}

json LineJson(const LineSnapshot &line) {
  json stations = json::object();
  for (const auto &[station, seconds] : line.stationBackOff) stations[station] = {{"backoff_s", seconds}};
  return json{{"name", line.name},       {"port", line.port},
              {"settings", line.settings}, {"up", line.up},
              {"thread_alive", line.threadAlive}, {"last_error", line.lastError},
              {"busy_ratio", line.busyRatio},     {"stations", stations}};
}

// Milliseconds since the epoch, or an RFC 3339 time in UTC
// ("2026-12-12T14:43:50Z", with optional fractions of a second).
bool ParseTime(const std::string &text, int64_t *ms) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 15) {
    *ms = std::stoll(text);
    return true;
  }
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return false;
  std::string rest = text.substr(static_cast<size_t>(consumed));
  int64_t fraction = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    std::string millis = (rest.substr(1, digits - 1) + "000").substr(0, 3);
    fraction = std::stoll(millis);
    rest = rest.substr(digits);
  }
  if (rest != "Z" || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *ms = static_cast<int64_t>(timegm(&tm)) * 1000 + fraction;
  return true;
}

// A whole number from 1 to max.
bool ParseCount(const std::string &text, size_t max, size_t *count) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t value = std::stoul(text);
  if (value == 0 || value > max) return false;
  *count = value;
  return true;
}

// Same length or not, the comparison takes the same time for every token.
bool SameSecret(const std::string &given, const std::string &expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return difference == 0;
}

// The methods each known path takes; other methods on them answer 405.
const char *AllowedMethods(const std::string &path) {
  if (path == "/api/v1/gates" || path == "/metrics" || path == "/healthz" ||
      std::regex_match(path, kGatePath) || std::regex_match(path, kHistoryPath))
    return "GET, HEAD";
  if (std::regex_match(path, kWritePath)) return "POST";
  return nullptr;
}

}  // namespace

HttpApi::HttpApi(ApiSettings settings, const LiveState *state, const Store *store, const SampleBus *bus,
                 WriteSubmitter submit, const MqttClient *mqtt)
    : settings_(std::move(settings)),
      state_(state),
      store_(store),
      bus_(bus),
      submit_(std::move(submit)),
      mqtt_(mqtt),
      server_(std::make_unique<httplib::Server>()) {
  Routes();
}

HttpApi::~HttpApi() = default;

bool HttpApi::Bind(const std::string &host, uint16_t port, std::string *error) {
  if (port == 0) {
    const int bound = server_->bind_to_any_port(host);
    if (bound > 0) port_ = static_cast<uint16_t>(bound);
  } else if (server_->bind_to_port(host, port)) {
    port_ = port;
  }
  if (port_ == 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + " (in use, or not an address of this machine)";
    return false;
  }
  return true;
}

void HttpApi::Serve() { server_->listen_after_bind(); }

void HttpApi::Stop() { server_->stop(); }

void HttpApi::Routes() {
  httplib::Server &server = *server_;
  // SO_REUSEADDR alone: a restart binds again at once, but a second gateway
  // on a port in use is refused. (The library's default adds SO_REUSEPORT,
  // with which the kernel would share the port's connections between both.)
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxBody);
  server.set_pre_routing_handler([](const httplib::Request &request, httplib::Response &response) {
    const char *allowed = AllowedMethods(request.path);
    if (!allowed || (", " + std::string(allowed) + ",").find(", " + request.method + ",") != std::string::npos)
      return httplib::Server::HandlerResponse::Unhandled;
    response.set_header("Allow", allowed);
    Error(response, 405, request.method + " is not allowed on " + request.path + " (allowed: " + allowed + ")");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request &request, httplib::Response &response) {
    if (!response.body.empty()) return;
    if (response.status == 404) Error(response, 404, "no such resource: " + request.path);
    else if (response.status == 413) Error(response, 413, "request body larger than 64 KiB");
    else Error(response, response.status, "request refused");
  });
  server.set_exception_handler([](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
    Error(response, 500, "internal error");
  });

  server.Get("/api/v1/gates", [this](const httplib::Request &, httplib::Response &response) {
    json gates = json::array(), lines = json::array();
    for (const auto &gate : state_->Gates()) gates.push_back(GateJson(gate));
    for (const auto &line : state_->Lines()) lines.push_back(LineJson(line));
    // For a page: whether to offer writes and ask for the token, and the
    // heartbeat, beyond which no sample means no data (zylgate was not running).
    Reply(response, 200,
          json{{"gateway", settings_.gateway}, {"time", IsoTime(NowMs())}, {"writes", settings_.writes},
               {"token_required", !settings_.token.empty()}, {"heartbeat_s", settings_.heartbeatS},
               {"lines", lines}, {"gates", gates}});
  });
  server.Get(R"(/api/v1/gates/([^/]+))", [this](const httplib::Request &request, httplib::Response &response) {
    auto gate = state_->Gate(request.matches[1]);
    if (!gate) return Error(response, 404, "no gate named '" + std::string(request.matches[1]) + "'");
    Reply(response, 200, GateJson(*gate));
  });
  server.Get(R"(/api/v1/gates/([^/]+)/history)", [this](const httplib::Request &request, httplib::Response &response) {
    auto gate = state_->Gate(request.matches[1]);
    if (!gate) return Error(response, 404, "no gate named '" + std::string(request.matches[1]) + "'");
    int64_t from = 0, to = NowMs() + 86400000;
    if (request.has_param("from") && !ParseTime(request.get_param_value("from"), &from))
      return Error(response, 400, "from: give milliseconds since the epoch or a UTC time like 2026-12-12T14:43:50Z");
    if (request.has_param("to") && !ParseTime(request.get_param_value("to"), &to))
      return Error(response, 400, "to: give milliseconds since the epoch or a UTC time like 2026-12-12T14:43:50Z");
    size_t limit = kDefaultHistoryLimit;
    if (request.has_param("limit") && !ParseCount(request.get_param_value("limit"), kMaxHistoryLimit, &limit))
      return Error(response, 400, "limit: give a whole number from 1 to " + std::to_string(kMaxHistoryLimit));
    size_t points = 0;
    if (request.has_param("points")) {
      if (!ParseCount(request.get_param_value("points"), kMaxTrendPoints, &points))
        return Error(response, 400, "points: give a whole number from 1 to " + std::to_string(kMaxTrendPoints));
      if (!request.has_param("from")) return Error(response, 400, "points: give the range's start in from");
      if (gate->block != 0 || gate->kind == GateKind::String)
        return Error(response, 400, "points: gate '" + gate->name + "' holds no single number to chart");
    }
    std::vector<Sample> samples;
    std::string error;
    int64_t bucketMs = 0;
    const bool read = points ? store_->Trend(gate->name, from, to, points, &samples, &bucketMs, &error)
                             : store_->History(gate->name, from, to, limit, gate->block != 0, &samples, &error);
    if (!read) return Error(response, 500, "the history cannot be read: " + error);
    json rows = json::array();
    for (const auto &sample : samples)
      rows.push_back(json{{"time", IsoTime(sample.timeMs)},
                          {"t_ms", sample.timeMs},
                          {"value", sample.value},
                          {"result", sample.result},
                          {"quality", sample.quality}});
    json body{{"gate", gate->name}, {"samples", rows}};
    if (points) body["bucket_ms"] = bucketMs;
    Reply(response, 200, body);
  });
  server.Post(R"(/api/v1/gates/([^/]+)/write)",
              [this](const httplib::Request &request, httplib::Response &response) { Write(request, response); });
  server.Get("/metrics", [this](const httplib::Request &, httplib::Response &response) {
    response.set_content(RenderMetrics(*state_, *store_, *bus_, mqtt_), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/healthz", [this](const httplib::Request &, httplib::Response &response) {
    json dead = json::array();
    for (const auto &line : state_->Lines())
      if (!line.threadAlive) dead.push_back(line.name);
    if (dead.empty()) return Reply(response, 200, json{{"status", "ok"}});
    Reply(response, 503, json{{"status", "line threads not running"}, {"lines", dead}});
  });
  std::string problem;
  if (!ServeWebPage(server, settings_.webRoot, &problem)) LogEvent(problem + "; nothing is served at /");
}

void HttpApi::Write(const httplib::Request &request, httplib::Response &response) {
  const std::string name = request.matches[1];
  const auto index = state_->GateIndex(name);
  if (!index) return Error(response, 404, "no gate named '" + name + "'");
  if (!settings_.token.empty() &&
      !SameSecret(request.get_header_value("Authorization"), "Bearer " + settings_.token)) {
    response.set_header("WWW-Authenticate", "Bearer");
    return Error(response, 401, "writes need the gateway's bearer token (Authorization: Bearer ...)");
  }
  const GateSnapshot gate = *state_->Gate(name);
  if (auto refused = RefuseGate(gate, settings_.writes)) return Reply(response, *refused);
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return Error(response, 400, "the body is not JSON; send {\"value\": ...}");
  if (!body.is_object() || !body.contains("value") || body.size() != 1)
    return Error(response, 400, "the body must be an object with \"value\" alone");
  if (auto refused = RefuseValue(gate, body["value"])) return Reply(response, *refused);
  WriteTicket ticket = submit_(*index, body["value"]);
  if (auto refused = RefuseTicket(ticket, gate)) return Reply(response, *refused);
  Reply(response, AwaitReply(ticket, gate, body["value"]));
}

}  // namespace zylgate
