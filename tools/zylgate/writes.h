// Write requests from the gateway's clients (the HTTP API, the MQTT client),
// checked and answered alike: what one refuses the other refuses, with the
// same status and message, and nothing refused reaches the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "live_state.h"
#include "write_queue.h"

namespace zylgate {

// Hands a checked value to the line of the gate (by its index in the live state).
using WriteSubmitter = std::function<WriteTicket(size_t gate, nlohmann::json value)>;

// An HTTP status and its JSON body: {"error", "status"} when refused, the
// line's answer otherwise.
struct WriteReply {
  int status = 200;
  nlohmann::json body;
  bool lineDown = false;  // worth trying again in a few seconds
  bool busy = false;      // not sent: the line had too many writes waiting, or did not take it in time
};

WriteReply WriteError(int status, const std::string &message);
// 403: writes are off, or the gate is not writable.
std::optional<WriteReply> RefuseGate(const GateSnapshot &gate, bool writesOn);
// 400: the value does not fit the gate: its type, its limits (min, max), or
// for a scaled integer gate a whole count (RawOfEngineering).
std::optional<WriteReply> RefuseValue(const GateSnapshot &gate, const nlohmann::json &value);
// 503: the line is down, has too many writes waiting, the gate's station is
// not answering (or is, and a write to it is being tried already), or the
// gateway is stopping.
std::optional<WriteReply> RefuseTicket(const WriteTicket &ticket, const GateSnapshot &gate);
// 200 when the driver wrote it; 502 when the instrument refused it or did not
// answer (with the driver's messages); 503 when it was not sent (the line went
// down, its station went silent, the gateway stopped) or the gateway stopped
// while it was on the wire.
WriteReply AnswerReply(const GateSnapshot &gate, const nlohmann::json &value, const WriteAnswer &answer);
// 504: the line did not take it within `wait`; it is never sent then.
WriteReply LateReply(const GateSnapshot &gate, std::chrono::milliseconds wait = WriteWait());

}  // namespace zylgate
