#include "writes.h"

namespace zylgate {
namespace {

WriteReply LineDown(const GateSnapshot &gate) {
  WriteReply reply = WriteError(503, "line '" + gate.line + "' is down: its port is not open");
  reply.lineDown = true;
  return reply;
}

}  // namespace

WriteReply WriteError(int status, const std::string &message) {
  return WriteReply{status, nlohmann::json{{"error", message}, {"status", status}}, false};
}

std::optional<WriteReply> RefuseGate(const GateSnapshot &gate, bool writesOn) {
  if (!writesOn) return WriteError(403, "writes are turned off for this gateway");
  if (!gate.writable) return WriteError(403, "gate '" + gate.name + "' is not writable");
  return std::nullopt;
}

std::optional<WriteReply> RefuseValue(const GateSnapshot &gate, const nlohmann::json &value) {
  std::string problem;
  if (CheckWriteValue(gate.kind, gate.block, value, &problem)) {
    // A 7-bit line drops the eighth bit: the instrument would take another text than the one answered 200.
    if (gate.eightBitLine || !HoldsEightBitText(value)) return std::nullopt;
    problem = "line '" + gate.line + "' has 7 data bits: a text takes characters up to U+007F only";
  }
  // A text from MQTT may be any bytes: shown with replacements, never thrown over.
  const std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return WriteError(400, "value " + shown + " does not fit gate '" + gate.name + "': " + problem);
}

std::optional<WriteReply> RefuseTicket(const WriteTicket &ticket, const GateSnapshot &gate) {
  switch (ticket.state) {
    case Submitted::Queued: return std::nullopt;
    case Submitted::QueueFull: return WriteError(503, "line '" + gate.line + "' has too many writes waiting; try again");
    case Submitted::LineDown: return LineDown(gate);
  }
  return std::nullopt;
}

WriteReply AnswerReply(const GateSnapshot &gate, const nlohmann::json &value, const WriteAnswer &answer) {
  if (answer.lineDown) return LineDown(gate);
  // 502: the gateway works, the instrument refused or did not answer.
  return WriteReply{answer.result == 0 ? 200 : 502,
                    nlohmann::json{{"gate", gate.name},
                                   {"value", value},
                                   {"result", answer.result},
                                   {"quality", QualityOf(answer.result)},
                                   {"reason", answer.reason},
                                   {"messages", answer.messages},
                                   {"latency_ms", answer.latencyMs}},
                    false};
}

WriteReply LateReply(const GateSnapshot &gate) {
  return WriteError(504, "line '" + gate.line + "' did not carry the write within " +
                             std::to_string(kWriteWait.count()) + " s");
}

}  // namespace zylgate
