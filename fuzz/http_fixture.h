// What the HTTP fuzz targets share: the gateway's real handlers over a live
// state of two lines and a few gates (a text with bytes that are not UTF-8
// among them), a store on a database of their own with some history, and a
// submitter that answers each write at once and keeps what reached it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_log.h"
#include "fuzz_support.h"
#include "http_api.h"
#include "json_text.h"
#include "metrics.h"
#include "store.h"

namespace zylfuzz {

class HttpFixture {
 public:
  static HttpFixture &Get() {
    static HttpFixture fixture;
    return fixture;
  }

  const zylgate::HttpApi &api() const { return api_; }
  const zylgate::LiveState &state() const { return state_; }
  std::vector<std::pair<size_t, nlohmann::json>> &submitted() { return submitted_; }

  // Every response: a known status, and JSON that reads back where it says so.
  static void Check(const zylgate::HttpResponse &response) {
    Require(response.status >= 200 && response.status <= 599, "an HTTP status");
    for (const auto &[name, value] : response.headers)
      if (name == "Content-Type" && value == "application/json")
        Require(nlohmann::json::accept(response.body), "a JSON answer reads back as JSON");
  }

  // The answer to a request, a write's both when its line answers and when it does not.
  void Answer(const zylgate::HttpRequest &request) {
    zylgate::HttpAnswer answer = api_.Handle(request);
    if (!answer.pending) return Check(answer.response);
    const auto line = answer.pending->slot->WaitUntil(zylgate::WriteSlot::Clock::time_point::min());
    Check(answer.pending->finish(&*line));
    Check(answer.pending->finish(nullptr));
  }

 private:
  static zylgate::ApiSettings Settings() {
    zylgate::ApiSettings settings;
    settings.gateway = "fuzz";
    return settings;
  }

  HttpFixture()
      : api_(Settings(), &state_, &store_,
             [this](size_t gate, nlohmann::json value) { return Submit(gate, std::move(value)); },
             [this] { return zylgate::RenderMetrics(zylgate::GatewayStats{}, state_.Lines(), state_.Gates()); }) {
    char folder[] = "/tmp/zylgate-fuzz-XXXXXX";
    Require(mkdtemp(folder) != nullptr, "a temporary folder");
    std::string error;
    Require(store_.Open(std::string(folder) + "/history.db", 0, &error), "the store opens");
    struct Gate {
      const char *name, *line;
      zylgate::GateKind kind;
      uint32_t block;
      nlohmann::json value;
    };
    const Gate gates[] = {{"pv", "north", zylgate::GateKind::Float, 0, 21.5},
                          {"sp", "north", zylgate::GateKind::Float, 0, 150.0},
                          {"label", "north", zylgate::GateKind::String, 0, std::string("caf\xe9 \xb0")},
                          {"alarms", "south", zylgate::GateKind::Int16, 3, {1, 2, 3}},
                          {"bit", "south", zylgate::GateKind::Digital, 0, true}};
    for (const char *line : {"north", "south"}) {
      zylgate::LineSnapshot snapshot;
      snapshot.name = line;
      snapshot.up = snapshot.threadAlive = std::string(line) == "north";
      state_.AddLine(snapshot);
    }
    store_.Start(std::chrono::milliseconds(1));
    const int64_t now = zylgate::NowMs();
    for (const Gate &gate : gates) {
      zylgate::GateSnapshot snapshot;
      snapshot.name = gate.name;
      snapshot.line = gate.line;
      snapshot.kind = gate.kind;
      snapshot.block = gate.block;
      snapshot.writable = true;
      snapshot.value = gate.value;
      snapshot.result = 0;
      snapshot.quality = "good";
      state_.AddGate(snapshot);
      for (int i = 0; i < 20; ++i) {
        zylgate::Sample sample;
        sample.gate = gate.name;
        sample.timeMs = now - i * 60000;
        sample.value = gate.value;
        sample.quality = "good";
        store_.Offer(sample);
      }
    }
    store_.Stop();
  }

  zylgate::WriteTicket Submit(size_t gate, nlohmann::json value) {
    submitted_.emplace_back(gate, value);
    auto slot = std::make_shared<zylgate::WriteSlot>(zylgate::WriteSlot::Clock::now() + std::chrono::seconds(60));
    slot->Answer(zylgate::WriteAnswer::Carried(0, {"written"}, 1.5, ""));
    return zylgate::WriteTicket{zylgate::Submitted::Queued, slot};
  }

  zylgate::LiveState state_;
  zylgate::Store store_;
  zylgate::HttpApi api_;
  std::vector<std::pair<size_t, nlohmann::json>> submitted_;
};

}  // namespace zylfuzz
