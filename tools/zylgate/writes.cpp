#include "writes.h"

#include <cstdio>

#include "gate_meta.h"

namespace zylgate {
namespace {

WriteReply LineDown(const GateSnapshot &gate) {
  WriteReply reply = WriteError(503, "line '" + gate.line + "' is down: its port is not open");
  reply.lineDown = true;
  return reply;
}

// A 503 for a station backed off as silent: nothing was sent.
WriteReply StationNotAnswering(const GateSnapshot &gate, const std::string &why) {
  WriteReply reply = WriteError(503, "station '" + StationOfAddress(gate.address) + "' on line '" + gate.line +
                                         "' is not answering" + why + "; the write was not sent");
  reply.lineDown = true;
  return reply;
}

WriteReply Stopping() { return WriteError(503, "the gateway is stopping; the write was not sent"); }

// "60 s", or "0.5 s" for the short waits of tests.
std::string WaitText(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000);
  return text;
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
  nlohmann::json raw;
  if (RawOfEngineering(gate.meta, gate.kind, gate.block, value, &raw, &problem)) {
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
    case Submitted::QueueFull: {
      WriteReply reply = WriteError(503, "line '" + gate.line + "' has too many writes waiting; try again");
      reply.busy = true;
      return reply;
    }
    case Submitted::LineDown: return LineDown(gate);
    case Submitted::StationSilent: return StationNotAnswering(gate, "");
    // With silent_station_writes = "try": one at a time, each a whole
    // time-out cycle of the line; the others are refused.
    case Submitted::StationTried: return StationNotAnswering(gate, " and a write to it is being tried");
    case Submitted::Stopping: return Stopping();
  }
  return std::nullopt;
}

WriteReply AnswerReply(const GateSnapshot &gate, const nlohmann::json &value, const WriteAnswer &answer) {
  switch (answer.fate) {
    case WriteAnswer::Fate::Carried: break;
    case WriteAnswer::Fate::LineDown: return LineDown(gate);
    case WriteAnswer::Fate::StationSilent: return StationNotAnswering(gate, "");
    case WriteAnswer::Fate::Stopping: return Stopping();
    case WriteAnswer::Fate::CutOff:
      return WriteError(503, "the gateway stopped while line '" + gate.line +
                                 "' was carrying the write; whether it reached the instrument is unknown");
  }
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

WriteReply LateReply(const GateSnapshot &gate, std::chrono::milliseconds wait) {
  WriteReply reply = WriteError(504, "line '" + gate.line + "' did not carry the write within " + WaitText(wait) +
                                         "; it will not be sent");
  reply.busy = true;
  return reply;
}

}  // namespace zylgate
