// The HTTP API, /metrics and /healthz (cpp-httplib). It reads the live state
// and the store, and hands writes to the lines through a submitter; it never
// touches a line itself. Static assets (a web page) are served at / from the
// configured folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "history.h"
#include "live_state.h"
#include "mqtt_client.h"
#include "store.h"
#include "writes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace zylgate {

struct ApiSettings {
  std::string gateway;
  bool writes = true;
  std::string token;
  std::string webRoot;
  int64_t heartbeatS = 60;
};

class HttpApi {
 public:
  // Larger request bodies are refused with 413.
  static constexpr size_t kMaxBody = 64 * 1024;
  static constexpr size_t kDefaultHistoryLimit = 1000;
  static constexpr size_t kMaxHistoryLimit = 100000;
  // Buckets of a reduced history (?points=): more than any screen is wide.
  static constexpr size_t kMaxTrendPoints = 10000;

  HttpApi(ApiSettings settings, const LiveState *state, const Store *store, const SampleBus *bus,
          WriteSubmitter submit, const MqttClient *mqtt = nullptr);
  ~HttpApi();

  // Binds the address (port 0: any free port). False with a message.
  bool Bind(const std::string &host, uint16_t port, std::string *error);
  uint16_t Port() const { return port_; }
  // Serves until Stop(); call on a thread of its own.
  void Serve();
  void Stop();

 private:
  void Routes();
  void Write(const httplib::Request &request, httplib::Response &response);

  ApiSettings settings_;
  const LiveState *state_;
  const Store *store_;
  const SampleBus *bus_;
  WriteSubmitter submit_;
  const MqttClient *mqtt_;
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace zylgate
