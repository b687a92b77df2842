// The driver, loaded once through the host API, and what the gateway needs of
// it: the checks of a configuration that only the driver can make (line
// settings, gate types, the address parsers) and one LineLink per line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "line_link.h"
#include "gate_values.h"

namespace zylgate {

class DriverSession {
 public:
  // where: the driver library or its folder; empty: lib/ beside bin/.
  static std::unique_ptr<DriverSession> Load(const std::string &where, std::string *error);
  virtual ~DriverSession() = default;

  // Settles each gate's type (given, or inferred from its address) and runs
  // every address through the driver's parser on a line opened on no port,
  // so nothing touches a device. Each problem goes to *errors with the
  // position of its setting.
  virtual bool Check(GatewayConfig *config, std::vector<std::string> *errors) = 0;
  // The line's link; its port is opened by the line's thread.
  virtual std::unique_ptr<LineLink> MakeLink(const LineConfig &line) = 0;
};

// The kind of a checked gate (its type is settled by Check).
GateKind KindOf(const GateConfig &gate);
// True when a checked line's settings have 8 data bits.
bool EightBitLine(const LineConfig &line);

// How long after its newest good read a gate's value is stale. Polled every
// interval, it is read within one interval, or within two more should its
// line be busy with other gates; the read itself takes at most the driver's
// tries, each up to the line's time-out, and the pauses between them. Past
// the sum, something is wrong: the value is no longer current.
std::chrono::milliseconds StaleAfter(const GateConfig &gate, const LineConfig &line);

}  // namespace zylgate
