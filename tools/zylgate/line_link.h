// The driver as one line's thread uses it: open the port (ColdStart, then
// closed and reopened after a loss), read and write the line's gates by their index.
// The real one goes through the host API (driver_link.cpp); tests put a
// scripted one in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zylgate {

struct Outcome {
  int32_t result = 0;      // the driver's: 0 ok, 1 refused or unusable data, 2 no answer
  nlohmann::json value;    // what was read (null on failure), in engineering units past a ScaledLink
  nlohmann::json raw;      // the instrument's own value where it differs from value; else null
  std::vector<std::string> messages;  // the driver's log messages of the transaction, as it wrote them
  std::string reason;  // its own account of a failure, without its tag; empty on success
  std::string plain;   // the same in plain words (zyltorm::PlainReason); empty on success
  double latencyMs = 0;

  // A transaction that failed before or beside the driver (a port that did
  // not open, a value the host API refused): the result and why, as message
  // and as both reasons. Built by name, never by position, so that a field added
  // above cannot take an argument meant for another.
  static Outcome Failed(int32_t result, const std::string &why) {
    Outcome outcome;
    outcome.result = result;
    outcome.messages = {why};
    outcome.reason = outcome.plain = why;
    return outcome;
  }
};

class LineLink {
 public:
  virtual ~LineLink() = default;
  // Opens the port the first time, reopens it afterwards. False with the
  // driver's account.
  virtual bool Open(std::string *error) = 0;
  // Who the line's device is now, looked at without opening it (empty: none
  // there). A change tells that it came back or was replaced.
  virtual std::string DeviceIdentity() const { return {}; }
  virtual Outcome Read(size_t gate) = 0;
  // The value was checked against the gate's type before.
  virtual Outcome Write(size_t gate, const nlohmann::json &value) = 0;
};

}  // namespace zylgate
