// A write's JSON body, as the HTTP API and the MQTT client take it, on every
// kind of gate. Nothing reaches a line but a value its gate takes, never from
// a body that gives a key twice, and every refusal is a JSON answer.
//
// Input: [gate: index into the fixture's gates][body...]
#include "http_fixture.h"
#include "mqtt_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &fixture = zylfuzz::HttpFixture::Get();
  const auto gates = fixture.state().Gates();
  const zylgate::GateSnapshot &gate = gates[data[0] % gates.size()];
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

  std::string duplicate;
  const nlohmann::json parsed = zylgate::ParseClientJson(body, &duplicate);
  zylfuzz::Require(duplicate.empty() || parsed.is_discarded(), "a key given twice spoils the body");
  if (!parsed.is_discarded())
    zylfuzz::Require(parsed == nlohmann::json::parse(body, nullptr, false), "the same value as a plain reader's");

  fixture.submitted().clear();
  fixture.Answer(zylgate::HttpRequest{"POST", "/api/v1/gates/" + gate.name + "/write", {}, {}, body});
  zylfuzz::Require(fixture.submitted().empty() || duplicate.empty(), "nothing sent from a body with a key twice");
  for (const auto &[index, value] : fixture.submitted()) {
    std::string error;
    zylfuzz::Require(zylgate::CheckWriteValue(gate.kind, gate.block, value, &error), "only values the gate takes");
    zylfuzz::Require(value == parsed["value"], "the value the body gave");
  }

  std::string error;
  if (const auto value = zylgate::SetValue(body, gate.kind, &error)) {
    zylfuzz::Require(duplicate.empty(), "MQTT takes no payload with a key twice either");
    if (auto refused = zylgate::RefuseValue(gate, *value))
      zylfuzz::Require(nlohmann::json::accept(zylgate::JsonText(refused->body)), "a refusal is JSON");
  }
  return 0;
}
