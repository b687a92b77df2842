// One Modbus TCP request to its response, without sockets: reads served from
// the live snapshot (never from the line), writes checked and answered as
// every output's are (writes.h) and handed to their lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.h"
#include "modbus_map.h"
#include "write_queue.h"
#include "writes.h"

namespace zylgate {

using ModbusFrame = std::vector<uint8_t>;

// Exception codes as a client reads them.
enum ModbusException : uint8_t {
  kIllegalFunction = 0x01,
  kIllegalAddress = 0x02,
  kIllegalValue = 0x03,
  kDeviceFailure = 0x04,
  kServerBusy = 0x06,
  kGatewayPath = 0x0A,
  kGatewayTarget = 0x0B,
};

// A write handed to its lines, one gate after the other in address order:
// each part goes to its line once the one before it was written, and the
// first that is not stops it, the rest never sent. A client answered an
// exception for a write whose first part failed knows that nothing changed;
// one answered 0x04 after some parts were written finds them in the log.
class ModbusWrite {
 public:
  using Clock = std::chrono::steady_clock;
  struct Part {
    size_t index = 0;  // the gate's in the live state
    GateSnapshot gate;
    nlohmann::json value;
    std::shared_ptr<WriteSlot> slot;
    Clock::time_point takeBy;
    std::optional<WriteReply> reply;  // once settled
  };
  // takeWithin: how long each part may wait for its line to take it.
  ModbusWrite(ModbusFrame request, std::vector<Part> parts, WriteSubmitter submit,
              std::chrono::milliseconds takeWithin);

  // The response once the write is settled, else nothing. A part its line
  // has not taken within takeWithin is withdrawn (never sent) and answers 0x06.
  std::optional<ModbusFrame> Poll(Clock::time_point now);
  uint8_t Function() const { return request_[7]; }

 private:
  // The part's reply once settled; hands it to its line first.
  std::optional<WriteReply> Settle(Part *part, Clock::time_point now);
  ModbusFrame Response() const;
  // The log line of a write carried in part.
  std::string PartlyCarried() const;

  ModbusFrame request_;
  std::vector<Part> parts_;
  WriteSubmitter submit_;
  std::chrono::milliseconds takeWithin_;
  size_t next_ = 0;  // the part under way; parts_.size() once all were written
};

struct ModbusResult {
  ModbusFrame response;  // empty with `write` set, or for a frame that closes its connection
  std::unique_ptr<ModbusWrite> write;
  uint8_t function = 0;
  uint8_t exception = 0;  // 0: a normal response
  bool Close() const { return response.empty() && !write; }
};

class ModbusHandler {
 public:
  ModbusHandler(const ModbusMap *map, const LiveState *state, WriteSubmitter submit, bool writesOn,
                std::chrono::milliseconds writeWait)
      : map_(map), state_(state), submit_(std::move(submit)), writesOn_(writesOn), writeWait_(writeWait) {}

  // A whole frame (header and PDU) as the client sent it. A frame whose
  // header does not add up (protocol, length) closes its connection.
  ModbusResult Handle(const uint8_t *frame, size_t length) const;

 private:
  ModbusResult Read(const ModbusFrame &request, const ModbusUnit &unit) const;
  ModbusResult Write(const ModbusFrame &request, const ModbusUnit &unit) const;

  const ModbusMap *map_;
  const LiveState *state_;
  WriteSubmitter submit_;
  bool writesOn_;
  std::chrono::milliseconds writeWait_;
};

// The exception a write's refusal or answer stands for; 0 for a written one.
uint8_t ExceptionOf(const WriteReply &reply);

}  // namespace zylgate
