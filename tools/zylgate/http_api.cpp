/*
 * Answers the gateway's HTTP resources from the live state, the history reader and the write
 * submitter. Handle wraps Dispatch, which tries kRoutes in order, checks the method, and calls the
 * route's member handler with the name found where "{gate}" stands. A path that no route claims
 * falls to the static page for GET and HEAD, and otherwise gets a 404. Reads are answered at once.
 * A write passes the gate, token, gate-state and value checks, goes to the submitter, and returns
 * a pending response whose finish builds the reply from the line's answer, or from its absence.
 * Every JSON body goes through Reply, so errors share one {error, status} shape.
 */
#include "http_api.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "event_log.h"
#include "json_text.h"
#include "trend.h"

namespace zylgate {
namespace {

using nlohmann::json;

constexpr const char *kTimeHint = "give milliseconds since the epoch or a UTC time like 2026-12-12T14:43:50Z";

// The body is the JSON text with a newline appended, so a reply printed by a command-line client
// ends its line.
HttpResponse Reply(int status, const json &body) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = JsonText(body) + "\n";
  return response;
}

HttpResponse Error(int status, const std::string &message) {
  return Reply(status, json{{"error", message}, {"status", status}});
}

HttpResponse Reply(const WriteReply &reply) {
  HttpResponse response = Reply(reply.status, reply.body);
  // When the write was refused because the line is down, the client is told to retry after 5
  // seconds.
  if (reply.lineDown) response.SetHeader("Retry-After", "5");
  return response;
}

// A reply with no pending part is complete as it stands.
HttpAnswer Ready(HttpResponse response) { return HttpAnswer{std::move(response), nullptr}; }

// A time that never happened (no poll, no good read, no write) becomes JSON null, not a made-up
// time.
json TimeOrNull(const std::optional<SystemClock::time_point> &time) {
  if (!time) return nullptr;
  return IsoTime(std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

json LastWriteJson(const std::optional<LastWrite> &write) {
  if (!write) return nullptr;
  return json{{"result", write->result},       {"quality", QualityOf(write->result)},
              {"reason", write->reason},       {"message", write->message},
              {"time", TimeOrNull(write->time)}, {"latency_ms", write->latencyMs}};
}

json GateJson(const GateSnapshot &gate) {
  json out{{"name", gate.name},
              {"line", gate.line},
              {"address", gate.address},
              {"type", KindName(gate.kind)},
              {"block", gate.block},
              {"writable", gate.writable},
              {"value", gate.value},
              {"quality", gate.quality},
              {"result", gate.result},
              {"reason", gate.reason},
              {"message", gate.message},
              {"last_good", TimeOrNull(gate.lastGood)},
              {"last_poll", TimeOrNull(gate.lastPoll)},
              {"stale_after_s", std::chrono::duration<double>(gate.staleAfter).count()},
              {"last_write", LastWriteJson(gate.lastWrite)},
              {"latency_ms", gate.latencyMs}};
  // update replaces keys already present, so a metadata key with the same name as a field above
  // wins over that field.
  out.update(MetaJson(gate.meta));
  // raw appears only for a scaled gate whose instrument value differs; otherwise the key is left
  // out.
  if (!gate.raw.is_null()) out["raw"] = gate.raw;
  return out;
}

json LineJson(const LineSnapshot &line) {
  json stations = json::object();
  // Each station in back-off becomes a key holding its remaining seconds, for example {"03":
  // {"backoff_s": 4}}. An empty map gives {}.
  for (const auto &[station, seconds] : line.stationBackOff) stations[station] = {{"backoff_s", seconds}};
  return json{{"name", line.name},       {"port", line.port},
              {"settings", line.settings}, {"up", line.up},
              {"thread_alive", line.threadAlive}, {"last_error", line.lastError},
              {"busy_ratio", line.busyRatio},     {"stations", stations}};
}

// Milliseconds since the epoch, or an RFC 3339 time in UTC
// ("2026-12-12T14:43:50Z", with optional fractions of a second).
bool ParseTime(const std::string &text, int64_t *ms) {
  // Digits alone are milliseconds. The 15-digit cap keeps stoll far from the int64 range, so it
  // cannot throw here.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 15) {
    *ms = std::stoll(text);
    return true;
  }
  std::tm tm{};
  int consumed = 0;
  // %n records how many characters the six fields used, and the suffix is read from that point.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return false;
  std::string rest = text.substr(static_cast<size_t>(consumed));
  int64_t fraction = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // The fraction is padded and cut to three digits. For example, ".5" gives "500", so 500 ms,
    // and ".123456" gives "123".
    std::string millis = (rest.substr(1, digits - 1) + "000").substr(0, 3);
    fraction = std::stoll(millis);
    rest = rest.substr(digits);
  }
  // Only "Z" may follow, so an offset such as "+01:00" is refused. A second of 60 is allowed for a
  // leap second.
  if (rest != "Z" || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  // struct tm counts years from 1900 and months from 0; timegm then reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *ms = static_cast<int64_t>(timegm(&tm)) * 1000 + fraction;
  return true;
}

// A whole number from 1 to max.
bool ParseCount(const std::string &text, size_t max, size_t *count) {
  // At most six digits keeps stoul well in range. For example, "0" is refused after parsing and
  // "1000000" before it.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t value = std::stoul(text);
  if (value == 0 || value > max) return false;
  *count = value;
  return true;
}

// Same length or not, the comparison takes the same time for every token.
bool SameSecret(const std::string &given, const std::string &expected) {
  // A length mismatch already marks the tokens as different, but the loop still runs over every
  // given byte. The modulo keeps the index inside expected, which must not be empty; the caller
  // always passes "Bearer " plus a token.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return difference == 0;
}

// Whether the path is the route's; the gate's name from where "{gate}" stands.
bool Matches(const std::string &route, const std::string &path, std::string *gate) {
  static const std::string kGate = "{gate}";
  // Example: for the route "/api/v1/gates/{gate}/history" and the path "/api/v1/gates/pv/history",
  // the slot is 14, the next '/' is at 16, the rest "/history" matches the route's tail, and the
  // gate is "pv".
  const size_t slot = route.find(kGate);
  if (slot == std::string::npos) return path == route;
  // A path that ends at the slot ("/api/v1/gates/") or has an empty name
  // ("/api/v1/gates//history") is refused.
  if (path.compare(0, slot, route, 0, slot) != 0 || path.size() <= slot) return false;
  const size_t end = path.find('/', slot);
  const std::string rest = end == std::string::npos ? "" : path.substr(end);
  if (end == slot || rest != route.substr(slot + kGate.size())) return false;
  *gate = path.substr(slot, end - slot);
  return true;
}

bool Allows(const char *allowed, const std::string &method) {
  // Wrapping both sides in ", " and "," matches whole entries only. For example, "GE" is not found
  // in ", GET, HEAD,".
  return (", " + std::string(allowed) + ",").find(", " + method + ",") != std::string::npos;
}

HttpResponse NoGate(const std::string &name) { return Error(404, "no gate named '" + name + "'"); }

}  // namespace

// The first route whose path matches decides the answer. An exact path such as "/api/v1/gates"
// never matches a "{gate}" route.
const HttpApi::Route HttpApi::kRoutes[] = {
    {"/api/v1/gates", "GET, HEAD", &HttpApi::Gates},
    {"/api/v1/gates/{gate}", "GET, HEAD", &HttpApi::Gate},
    {"/api/v1/gates/{gate}/history", "GET, HEAD", &HttpApi::History},
    {"/api/v1/gates/{gate}/write", "POST", &HttpApi::Write},
    {"/api/v1/modbus-map", "GET, HEAD", &HttpApi::ModbusMap},
    {"/metrics", "GET, HEAD", &HttpApi::Metrics},
    {"/healthz", "GET, HEAD", &HttpApi::Liveness},
    {"/readyz", "GET, HEAD", &HttpApi::Readiness},
};

HttpApi::HttpApi(ApiSettings settings, const LiveState *state, const HistoryReader *history, WriteSubmitter submit,
                 std::function<std::string()> metrics)
    : settings_(std::move(settings)),
      state_(state),
      history_(history),
      submit_(std::move(submit)),
      metrics_(std::move(metrics)),
      page_(settings_.webRoot) {
  // A page that cannot be loaded does not stop the API; it is logged once, and paths outside the
  // routes then get a 404.
  if (!page_.problem().empty()) LogEvent(page_.problem() + "; nothing is served at /");
}

HttpResponse HttpApi::TooLarge() {
  // Integer division rounds the size down to whole KiB.
  return Error(413, "request body larger than " + std::to_string(kMaxBody / 1024) + " KiB");
}

HttpAnswer HttpApi::Handle(const HttpRequest &request) const {
  try {
    // Any std::exception a handler throws becomes a logged 500 instead of ending the server's
    // thread.
    return Dispatch(request);
  } catch (const std::exception &error) {
    LogEvent(std::string("http: internal error: ") + error.what());
    return Ready(Error(500, "internal error"));
  }
}

HttpAnswer HttpApi::Dispatch(const HttpRequest &request) const {
  // Cut at the NUL, "/%00" would be "/", "/api/v1/gates/pv%00x" gate pv.
  if (request.encodedNul) return Ready(Error(400, "the request's path or query holds %00, a NUL byte"));
  std::string gate;
  for (const Route &route : kRoutes) {
    if (!Matches(route.path, request.path, &gate)) continue;
    // The path matched but the method did not: the answer is 405 with an Allow header, and no
    // other route or the page is tried.
    if (!Allows(route.methods, request.method)) {
      HttpResponse response =
          Error(405, request.method + " is not allowed on " + request.path + " (allowed: " + route.methods + ")");
      response.SetHeader("Allow", route.methods);
      return Ready(std::move(response));
    }
    return (this->*route.handle)(request, gate);
  }
  // Only GET and HEAD on paths outside the API can reach the static page.
  if (request.method == "GET" || request.method == "HEAD")
    if (auto page = page_.Serve(request)) return Ready(std::move(*page));
  return Ready(Error(404, "no such resource: " + request.path));
}

HttpAnswer HttpApi::Gates(const HttpRequest &request, const std::string &) const {
  // A line filter narrows both the line list and the gate list to that one line.
  const auto only = request.Param("line");
  json gates = json::array(), lines = json::array();
  for (const auto &line : state_->Lines())
    if (!only || line.name == *only) lines.push_back(LineJson(line));
  // An unknown line is a resource that is not there, as an unknown gate is.
  if (only && lines.empty()) return Ready(Error(404, "no line named '" + *only + "'"));
  for (const auto &gate : state_->Gates())
    if (!only || gate.line == *only) gates.push_back(GateJson(gate));
  // For a page: whether to offer writes and ask for the token, the
  // heartbeat, beyond which no sample means no data (zylgate was not
  // running), and whether there is a Modbus map to show.
  return Ready(Reply(200, json{{"gateway", settings_.gateway},
                               {"time", IsoTime(NowMs())},
                               {"writes", settings_.writes},
                               {"token_required", !settings_.token.empty()},
                               {"heartbeat_s", settings_.heartbeatS},
                               {"modbus", !settings_.modbusMap.is_null()},
                               {"lines", lines},
                               {"gates", gates}}));
}

HttpAnswer HttpApi::Gate(const HttpRequest &, const std::string &name) const {
  const auto gate = state_->Gate(name);
  return Ready(gate ? Reply(200, GateJson(*gate)) : NoGate(name));
}

HttpAnswer HttpApi::History(const HttpRequest &request, const std::string &name) const {
  const auto gate = state_->Gate(name);
  return Ready(gate ? Samples(request, *gate) : NoGate(name));
}

HttpResponse HttpApi::Samples(const HttpRequest &request, const GateSnapshot &gate) const {
  const auto fromText = request.Param("from"), toText = request.Param("to"), limitText = request.Param("limit"),
             pointsText = request.Param("points");
  // A list of samples reaches a day ahead, so that a clock set back hides
  // none; a chart's buckets end now, where its last samples are.
  int64_t from = 0, to = NowMs() + (pointsText ? 0 : 86400000);
  // Without from, the range starts at the epoch. The default end is a day ahead for a list, or now
  // for a chart.
  if (fromText && !ParseTime(*fromText, &from)) return Error(400, std::string("from: ") + kTimeHint);
  if (toText && !ParseTime(*toText, &to)) return Error(400, std::string("to: ") + kTimeHint);
  size_t limit = kDefaultHistoryLimit;
  if (limitText && !ParseCount(*limitText, kMaxHistoryLimit, &limit))
    return Error(400, "limit: give a whole number from 1 to " + std::to_string(kMaxHistoryLimit));
  size_t points = 0;
  if (pointsText) {
    if (!ParseCount(*pointsText, kMaxTrendPoints, &points))
      return Error(400, "points: give a whole number from 1 to " + std::to_string(kMaxTrendPoints));
    // A chart needs both ends of its range to divide it into `points` buckets, so from is
    // required.
    if (!fromText) return Error(400, "points: give the range's start in from");
    // Only a single number can be charted, so blocks and text gates are refused.
    if (gate.block != 0 || gate.kind == GateKind::String)
      return Error(400, "points: gate '" + gate.name + "' holds no single number to chart");
  }
  std::vector<Sample> samples;
  std::string error;
  int64_t bucketMs = 0;
  // With points, ReadTrend fills the samples and the bucket width. Otherwise the newest `limit`
  // samples are read, as arrays for a block gate.
  const bool read = points ? ReadTrend(*history_, gate.name, from, to, points, &samples, &bucketMs, &error)
                           : history_->History(gate.name, from, to, limit, gate.block != 0, &samples, &error);
  if (!read) return Error(500, "the history cannot be read: " + error);
  json rows = json::array();
  for (const auto &sample : samples) {
    rows.push_back(json{{"time", IsoTime(sample.timeMs)},
                        {"t_ms", sample.timeMs},
                        {"value", sample.value},
                        {"result", sample.result},
                        {"quality", sample.quality}});
    if (!sample.raw.is_null()) rows.back()["raw"] = sample.raw;
  }
  json body{{"gate", gate.name}, {"samples", rows}};
  // unit is added only when the gate's metadata gives one.
  if (!gate.meta.unit.empty()) body["unit"] = gate.meta.unit;
  if (points) body["bucket_ms"] = bucketMs;
  return Reply(200, body);
}

HttpAnswer HttpApi::Liveness(const HttpRequest &, const std::string &) const {
  json dead = json::array();
  for (const auto &line : state_->Lines())
    if (!line.threadAlive) dead.push_back(line.name);
  // Liveness looks only at whether the threads are running. A line whose port is down still counts
  // as alive here.
  if (dead.empty()) return Ready(Reply(200, json{{"status", "ok"}}));
  return Ready(Reply(503, json{{"status", "line threads not running"}, {"lines", dead}}));
}

HttpAnswer HttpApi::Readiness(const HttpRequest &, const std::string &) const {
  json down = json::array();
  for (const auto &line : state_->Lines())
    if (!line.up || !line.threadAlive) down.push_back(line.name);
  if (down.empty()) return Ready(Reply(200, json{{"status", "ready"}}));
  return Ready(Reply(503, json{{"status", "lines down"}, {"lines", down}}));
}

HttpAnswer HttpApi::ModbusMap(const HttpRequest &, const std::string &) const {
  if (settings_.modbusMap.is_null()) return Ready(Error(404, "no Modbus server: the configuration has no [modbus]"));
  return Ready(Reply(200, settings_.modbusMap));
}

HttpAnswer HttpApi::Metrics(const HttpRequest &, const std::string &) const {
  HttpResponse response;
  // This is the Prometheus text exposition format, version 0.0.4.
  response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = metrics_();
  return Ready(std::move(response));
}

HttpAnswer HttpApi::Write(const HttpRequest &request, const std::string &name) const {
  // Every POST counts, including those refused below.
  ++writeRequests_;
  const auto index = state_->GateIndex(name);
  // The checks run in this order: the gate must exist (404), then the token (401), then the gate's
  // state, the body and the value.
  if (!index) return Ready(NoGate(name));
  if (!settings_.token.empty() && !SameSecret(request.Header("authorization"), "Bearer " + settings_.token)) {
    HttpResponse response = Error(401, "writes need the gateway's bearer token (Authorization: Bearer ...)");
    response.SetHeader("WWW-Authenticate", "Bearer");
    return Ready(std::move(response));
  }
  // A snapshot copied now is what the checks and the final reply use, even if the live state
  // changes meanwhile.
  const GateSnapshot gate = *state_->Gate(name);
  if (auto refused = RefuseGate(gate, settings_.writes)) return Ready(Reply(*refused));
  std::string duplicate;
  const json body = ParseClientJson(request.body, &duplicate);
  // A key given twice is refused, so that the value written is never chosen between two.
  if (!duplicate.empty()) return Ready(Error(400, "the body gives the key \"" + duplicate + "\" twice"));
  if (body.is_discarded()) return Ready(Error(400, "the body is not JSON; send {\"value\": ...}"));
  // Anything besides "value", even an extra key, is refused, so no option is silently ignored.
  if (!body.is_object() || !body.contains("value") || body.size() != 1)
    return Ready(Error(400, "the body must be an object with \"value\" alone"));
  const json &value = body["value"];
  if (auto refused = RefuseValue(gate, value)) return Ready(Reply(*refused));
  WriteTicket ticket = submit_(*index, value);
  // The line itself may refuse the ticket, for example when it is not taking writes. That refusal
  // is answered at once.
  if (auto refused = RefuseTicket(ticket, gate)) return Ready(Reply(*refused));
  auto pending = std::make_unique<PendingResponse>();
  pending->slot = std::move(ticket.slot);
  // finish keeps copies of the snapshot and the value for the later reply. A null answer means
  // none arrived in time and gives LateReply.
  pending->finish = [gate, value](const WriteAnswer *answer) {
    return Reply(answer ? AnswerReply(gate, value, *answer) : LateReply(gate));
  };
  return HttpAnswer{HttpResponse{}, std::move(pending)};
}

}  // namespace zylgate
