// A Modbus TCP request of any bytes, on a map of every kind of gate, some
// without a good value. The answer is a frame of the request's transaction,
// unit and function (or its exception) whose header adds up, or the
// connection closes; nothing reaches a line but whole gates and values they
// take, and a write's answer is a frame of the same shape.
//
// Input: [line answers: 0 written, 1 refused, 2 silent, 3 never taken][frame...]
#include <chrono>
#include <memory>

#include "fuzz_support.h"
#include "modbus_handler.h"
#include "modbus_map.h"

namespace {

using namespace zylgate;

// Holds one Modbus map and one live state built from the same gate table, plus what the handler
// submits and how the line should answer it.
struct Fixture {
  GatewayConfig config;
  ModbusMap map;
  LiveState state;
  std::vector<std::pair<size_t, nlohmann::json>> submitted;
  // Values 0 to 2 are carried as the line's result in the write's answer; any other value leaves
  // the slot unanswered.
  int32_t lineResult = 0;  // 3: never taken

  // One fixture serves every input, so per-input fields such as submitted and lineResult must be
  // reset before each run.
  static Fixture &Get() {
    static Fixture fixture;
    return fixture;
  }

  // Each table row goes into both the line's config (for the map) and the live state, in the same
  // order, so an index the handler submits can be read back from state.Gates().
  Fixture() {
    struct Gate {
      const char *name, *type;
      bool writable;
      uint32_t block, registers;
      nlohmann::json value;
      const char *quality;
    };
    const Gate gates[] = {
        {"pv", "float", false, 0, 0, 25.5, "good"},
        {"sp", "float", true, 0, 0, 40.0, "good"},
        {"count", "int32", true, 0, 0, 7, "good"},
        {"word", "int16", true, 0, 0, 65535, "good"},
        {"tag", "string", true, 0, 3, "A\xC3\xA9", "good"},
        {"run", "digital", true, 0, 0, 1, "good"},
        {"alarm", "digital", false, 0, 0, 0, "good"},
        {"temps", "float", true, 2, 0, nlohmann::json::array({1.5, 2.5}), "good"},
        {"never", "int16", false, 0, 0, nullptr, "unknown"},
        {"bits", "digital", true, 3, 0, nlohmann::json::array({1, 0, 1}), "no_answer"},
    };
    // A Modbus section and a single line "a" hold every gate; the state shows that line as up.
    config.modbus.emplace();
    config.lines.emplace_back();
    config.lines[0].name = "a";
    LineSnapshot line;
    line.name = "a";
    line.up = true;
    state.AddLine(line);
    for (const Gate &g : gates) {
      GateConfig gate;
      gate.name = g.name;
      gate.type = g.type;
      gate.writable = g.writable;
      gate.block = g.block;
      gate.modbusRegisters = g.registers;
      config.lines[0].gates.push_back(gate);
      GateSnapshot snapshot;
      snapshot.name = g.name;
      snapshot.line = "a";
      KindFromName(g.type, &snapshot.kind);
      snapshot.block = g.block;
      snapshot.writable = g.writable;
      snapshot.value = g.value;
      snapshot.quality = g.quality;
      snapshot.result = 0;
      // The day-long staleAfter, counted from a polledAt of now, is meant to let each snapshot's
      // own quality stand for the whole run; "never" and "bits" supply the gates without a good
      // value.
      snapshot.staleAfter = std::chrono::hours(24);
      snapshot.polledAt = std::chrono::steady_clock::now();
      state.AddGate(snapshot);
    }
    std::vector<std::string> errors;
    // The handler depends on this map; any build error stops the fuzzer rather than fuzzing a
    // broken map.
    map = BuildModbusMap(config, &errors);
    zylfuzz::Require(errors.empty(), "the fixture's map stands");
  }

  // A fresh handler per input over the shared map and state; its submit records gate and value and
  // answers the slot at once unless lineResult is 3.
  ModbusHandler Handler() {
    return ModbusHandler(&map, &state, [this](size_t gate, nlohmann::json value) {
      submitted.emplace_back(gate, value);
      auto slot = std::make_shared<WriteSlot>(WriteSlot::Clock::now() + std::chrono::hours(1));
      if (lineResult < 3) slot->Answer(WriteAnswer::Carried(lineResult, {}, 1, ""));
      return WriteTicket{Submitted::Queued, slot};
    }, true, std::chrono::milliseconds(0));
  }
};

// Checks the MBAP header: bytes 0 to 3 echo the request, and bytes 4 and 5 count what follows
// them. For example, an exception frame is 9 bytes with length 3 (unit, function with 0x80, code);
// 260 bytes is the largest Modbus TCP frame.
void CheckFrame(const ModbusFrame &response, const uint8_t *request, uint8_t function) {
  zylfuzz::Require(response.size() >= 9 && response.size() <= 260, "a frame of 9 to 260 bytes");
  zylfuzz::Require(std::equal(request, request + 4, response.begin()), "the request's transaction and protocol");
  zylfuzz::Require(size_t(response[4] << 8 | response[5]) == response.size() - 6, "a length that adds up");
  zylfuzz::Require(response[6] == request[6], "the request's unit");
  zylfuzz::Require((response[7] & 0x7F) == function, "the request's function");
  if (response[7] & 0x80) zylfuzz::Require(response.size() == 9, "an exception is one code");
}

}  // namespace

// The first byte picks the line's answer modulo 4 (for example, 0x07 gives 3, never answered); the
// rest is the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Fixture &fixture = Fixture::Get();
  fixture.lineResult = data[0] % 4;
  fixture.submitted.clear();
  const uint8_t *frame = data + 1;
  const size_t length = size - 1;
  ModbusResult result = fixture.Handler().Handle(frame, length);
  if (result.Close()) {
    zylfuzz::Require(fixture.submitted.empty(), "nothing sent from a frame that closes its connection");
    return 0;
  }
  // Polled once at the current time, a write must already yield a frame, even when lineResult 3
  // leaves its slot unanswered.
  if (result.write) {
    const auto response = result.write->Poll(std::chrono::steady_clock::now());
    zylfuzz::Require(response.has_value(), "a write past its time is answered");
    CheckFrame(*response, frame, frame[7]);
  } else {
    CheckFrame(result.response, frame, frame[7]);
  }
  // Every submitted value is checked against the gate it was sent to, looked up by its index in
  // fixture order.
  const auto gates = fixture.state.Gates();
  for (const auto &[index, value] : fixture.submitted) {
    std::string error;
    zylfuzz::Require(gates[index].writable, "only writable gates");
    zylfuzz::Require(CheckWriteValue(gates[index].kind, gates[index].block, value, &error), "only values the gate takes");
  }
  return 0;
}
