#include "driver_link.h"

#include <chrono>
#include <cstdlib>

#include "posix_line.h"
#include "zyltorm/host.hpp"

namespace zylgate {
namespace {

using nlohmann::json;

GateKind KindOfType(zyltorm::GateType type) {
  switch (type) {
    case zyltorm::GateType::Float: return GateKind::Float;
    case zyltorm::GateType::Int16: return GateKind::Int16;
    case zyltorm::GateType::Int32: return GateKind::Int32;
    case zyltorm::GateType::Digital: return GateKind::Digital;
    case zyltorm::GateType::String: return GateKind::String;
  }
  return GateKind::Float;
}

// The host API's gate for a configured one: its type given or inferred.
zyltorm::Gate GateOf(const GateConfig &config) {
  std::optional<zyltorm::GateType> type;
  if (!config.type.empty()) type = zyltorm::TypeFromName(config.type);
  return zyltorm::MakeGate(config.address, type, config.block);
}

zyltorm::LineConfig LineOf(const LineConfig &config) {
  zyltorm::LineConfig line;
  line.port = config.port;
  line.line = zyltorm::ParseLineSettings(config.settings);
  line.readTimeoutMs = config.timeoutMs;
  return line;
}

// A float as the shortest decimal that reads back to it: 25.73, not
// 25.729999542236328. A text as Unicode (see TextOfBytes): from here on
// every part holds valid UTF-8.
json JsonOf(const zyltorm::Value &value) {
  if (const float *number = std::get_if<float>(&value)) return std::strtod(zyltorm::FloatText(*number).c_str(), nullptr);
  if (const uint32_t *word = std::get_if<uint32_t>(&value)) return *word;
  return TextOfBytes(std::get<std::string>(value));
}

// A checked text (CheckWriteValue) back to the instrument's bytes.
std::string BytesOf(const json &text) {
  std::string bytes;
  BytesOfText(text.get<std::string>(), &bytes);
  return bytes;
}

// The instrument's word: a negative integer goes as its two's complement.
zyltorm::Value ValueOf(GateKind kind, const json &value) {
  switch (kind) {
    case GateKind::Float: return static_cast<float>(value.get<double>());
    case GateKind::String: return BytesOf(value);
    case GateKind::Digital: return static_cast<uint32_t>(value.is_boolean() ? value.get<bool>() : value.get<int64_t>() != 0);
    case GateKind::Int16: return static_cast<uint32_t>(value.get<int64_t>() & 0xFFFF);
    case GateKind::Int32: return static_cast<uint32_t>(value.get<int64_t>() & 0xFFFFFFFF);
  }
  return 0u;
}

Outcome OutcomeOf(const zyltorm::Outcome &outcome, std::chrono::steady_clock::time_point start) {
  Outcome out;
  out.result = outcome.result;
  for (const auto &message : outcome.messages) out.messages.push_back(message.text);
  if (!outcome.ok()) {
    out.reason = outcome.Reason();
    out.plain = outcome.PlainReason();
  }
  out.latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return out;
}

class HostLink : public LineLink {
 public:
  HostLink(const zyltorm::Driver &driver, const LineConfig &config) : line_(driver), config_(config) {
    for (const auto &gate : config.gates) gates_.push_back(GateOf(gate));
  }

  // ColdStart until the port opened once (the gates are parsed after it, as
  // the driver's station table is emptied), Reopen after that.
  bool Open(std::string *error) override {
    try {
      zyltorm::Outcome outcome = started_ ? line_.Reopen() : line_.ColdStart(LineOf(config_));
      if (outcome.ok() && !started_) {
        for (auto &gate : gates_) line_.Parse(&gate);
        started_ = true;
      }
      if (!outcome.ok()) *error = WhyNotOpened(outcome);
      return outcome.ok();
    } catch (const zyltorm::Error &failure) {
      *error = failure.what();
      return false;
    }
  }

  std::string DeviceIdentity() const override {
    try {
      return zyltorm::posix_line::DeviceIdentity(zyltorm::DevicePathOf(zyltorm::DriverPortName(config_.port)));
    } catch (const zyltorm::Error &) {
      return {};  // a name the driver cannot take names no device
    }
  }

  // The driver tells only that its open failed; the device itself tells
  // when another program holds it. A port on a terminal server has no device
  // to ask: the host API's reason says why it could not be reached.
  std::string WhyNotOpened(const zyltorm::Outcome &outcome) const {
    const std::string driverSays = outcome.Reason().empty() ? "result " + std::to_string(outcome.result) : outcome.Reason();
    if (zyltorm::ParseRemotePort(config_.port)) return driverSays;
    const std::string device = zyltorm::DevicePathOf(zyltorm::DriverPortName(config_.port));
    if (zyltorm::posix_line::ProbeDevice(device) != zyltorm::posix_line::DeviceState::HeldExclusively) return driverSays;
    return "the device " + device + " is held exclusively by another program (" + driverSays + ")";
  }

  Outcome Read(size_t gate) override {
    const auto start = std::chrono::steady_clock::now();
    const auto read = line_.Read(gates_[gate]);
    Outcome outcome = OutcomeOf(read, start);
    if (read.ok()) {
      if (gates_[gate].IsBlock()) {
        outcome.value = json::array();
        for (const auto &value : read.value) outcome.value.push_back(JsonOf(value));
      } else if (!read.value.empty()) {
        outcome.value = JsonOf(read.value[0]);
      }
    }
    return outcome;
  }

  Outcome Write(size_t gate, const json &value) override {
    const GateKind kind = KindOfType(gates_[gate].type);
    std::vector<zyltorm::Value> values;
    if (value.is_array())
      for (const auto &member : value) values.push_back(ValueOf(kind, member));
    else
      values.push_back(ValueOf(kind, value));
    const auto start = std::chrono::steady_clock::now();
    try {
      return OutcomeOf(line_.Write(gates_[gate], values), start);
    } catch (const zyltorm::Error &failure) {
      Outcome refused = Outcome::Failed(1, failure.what());
      refused.latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return refused;
    }
  }

 private:
  zyltorm::Line line_;
  LineConfig config_;
  std::vector<zyltorm::Gate> gates_;
  bool started_ = false;
};

class HostSession : public DriverSession {
 public:
  explicit HostSession(zyltorm::Driver driver) : driver_(std::move(driver)) {}

  bool Check(GatewayConfig *config, std::vector<std::string> *errors) override {
    const size_t before = errors->size();
    for (auto &line : config->lines) CheckLine(&line, errors);
    return errors->size() == before;
  }

  std::unique_ptr<LineLink> MakeLink(const LineConfig &line) override {
    return std::make_unique<HostLink>(driver_, line);
  }

 private:
  // The parsers run on a context of their own per line (each line has its
  // station table), started on no port.
  void CheckLine(LineConfig *line, std::vector<std::string> *errors) {
    const std::string where = "line '" + line->name + "': ";
    try {
      zyltorm::ParseLineSettings(line->settings);
    } catch (const zyltorm::Error &error) {
      errors->push_back(line->settingsSource.Text() + ": " + where + error.what());
    }
    try {
      if (!line->port.empty()) zyltorm::CheckPortName(line->port);  // a missing one is told by the reader
    } catch (const zyltorm::Error &error) {
      errors->push_back(line->portSource.Text() + ": " + where + error.what());
    }
    zyltorm::Line parser(driver_);
    zyltorm::LineConfig none;
    none.port = "NULLDEV";
    parser.ColdStart(none);
    for (auto &gate : line->gates) {
      if (gate.address.empty()) continue;  // missing: told by the reader
      const std::string what = "gate '" + gate.name + "': ";
      try {
        zyltorm::Gate parsed = GateOf(gate);
        const zyltorm::Outcome outcome = parser.Parse(&parsed);
        if (!outcome.ok())
          errors->push_back(gate.addressSource.Text() + ": " + what + "the driver refuses address '" + gate.address +
                            "' as " + parsed.Label() + ": " + outcome.Reason());
        gate.type = zyltorm::TypeName(parsed.type);
      } catch (const zyltorm::Error &error) {
        errors->push_back(gate.addressSource.Text() + ": " + what + error.what());
      }
      CheckGateMeta(gate, errors);
    }
  }

  zyltorm::Driver driver_;
};

}  // namespace

std::unique_ptr<DriverSession> DriverSession::Load(const std::string &where, std::string *error) {
  try {
    return std::make_unique<HostSession>(zyltorm::Driver::Load(where));
  } catch (const zyltorm::Error &failure) {
    *error = std::string("cannot load the driver: ") + failure.what();
    return nullptr;
  }
}

bool EightBitLine(const LineConfig &line) {
  try {
    return zyltorm::ParseLineSettings(line.settings).dataBits >= 8;
  } catch (const zyltorm::Error &) {
    return false;  // refused by Check already
  }
}

GateKind KindOf(const GateConfig &gate) {
  GateKind kind = GateKind::Float;
  KindFromName(gate.type, &kind);
  return kind;
}

std::chrono::milliseconds StaleAfter(const GateConfig &gate, const LineConfig &line) {
  return gate.interval * 3 + std::chrono::milliseconds(zyltorm::LongestTransactionMs(line.timeoutMs));
}

}  // namespace zylgate
