// One line of a host: its DeviceContext and every request made on it.
#include <cstring>

#include "cells.h"
#include "port_relay.h"
#include "zyltorm/host.hpp"
#include "zyltorm/hostlog.h"

namespace zyltorm {
namespace {

int32_t TimeoutUnits(uint32_t milliseconds) {
  // The time-out must divide exactly into driver steps; 0 passes and gives 0 units, which
  // ChangeZylParams sends as "keep the current one".
  if (milliseconds % kReadTimeoutStepMs != 0 || milliseconds > kLongestReadTimeoutMs)
    throw Error("read time-out " + std::to_string(milliseconds) + " ms: the driver counts time-outs in steps of " +
                "10 ms; give a multiple of 10 up to " + std::to_string(kLongestReadTimeoutMs));
  return static_cast<int32_t>(milliseconds / kReadTimeoutStepMs);
}

// The host's 12-byte name field, NUL-terminated.
void FillPortName(char (&field)[ZYL_PORT_NAME_SIZE], const std::string &given) {
  const std::string name = DriverPortName(given);
  // Clearing the whole field first leaves every byte after the name NUL.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), name.size());
}

// Runs before any driver call, so a typed accessor never reads a block or a cell of another type.
void ExpectSingle(const Gate &gate, GateType type) {
  if (gate.type != type || gate.IsBlock())
    throw Error("gate " + gate.Label() + " is read and written as " + (gate.IsBlock() ? "a block" : TypeName(gate.type)) +
                ", not as a single " + TypeName(type));
}

GateRecord RecordOf(const Gate &gate, void *cells) {
  GateRecord record{};
  // The record points into gate.address and into the caller's cells, so it is valid only while
  // both live, as within Read and Write.
  record.addressString = gate.address.c_str();
  record.gateAddress = gate.words;
  record.memType = MemTypeOf(gate.type);
  // The count comes from the same CellCount that sized the Cells buffer, so the driver stays
  // within it.
  record.elementCount = static_cast<int32_t>(gate.CellCount());
  record.valuePtr = cells;
  return record;
}

// A remote port that could not be reached: the result of a port that does
// not open (ColdStart's 1, a reopen's 2), with the reason; the driver is
// not called.
Outcome Unreachable(int32_t result, const std::string &why) {
  Outcome outcome;
  outcome.result = result;
  outcome.messages.push_back(LogMessage{HOSTLOG_LEVEL_NORMAL, why});
  return outcome;
}

template <typename T, typename Convert>
Result<T> Typed(Result<std::vector<Value>> &&read, Convert convert) {
  Result<T> typed;
  typed.result = read.result;
  typed.messages = std::move(read.messages);
  // The value is set only on success with at least one cell; otherwise it keeps its default.
  if (typed.ok() && !read.value.empty()) typed.value = convert(read.value[0]);
  return typed;
}

}  // namespace

// The context is sized by the driver's own contextSize and zero-filled; CheckInfo has already made
// sure that size covers a DeviceContext.
Line::Line(Driver driver) : driver_(std::move(driver)), context_(driver_.Info().contextSize, 0) {}

Line::~Line() {
  // An empty context has no DeviceContext to read, so emptiness is checked before portHandle.
  if (!context_.empty() && Context().portHandle != 0) CloseCom();
}

DeviceContext &Line::Context() { return *reinterpret_cast<DeviceContext *>(context_.data()); }

Outcome Line::Call(uint32_t operation, void *parameter) {
  // The capture lives for the whole call and collects what the driver logs, which is returned with
  // the result.
  LogCapture capture;
  ZylRequest request{};
  request.context = &Context();
  request.operationCode = operation;
  request.parameter = parameter;
  Outcome outcome;
  outcome.result = driver_.Call(&request);
  outcome.messages = capture.Messages();
  return outcome;
}

Outcome Line::ColdStart(const LineConfig &config) {
  PortSettings settings{};
  const std::optional<RemotePort> remote = ParseRemotePort(config.port);
  if (remote) {
    // This call is made only for its throw: a bad time-out is refused before any relay starts.
    TimeoutUnits(config.readTimeoutMs);  // refused before anything connects
    // A relay is kept when the remote name is unchanged; otherwise a new one replaces it.
    if (!relay_ || remoteName_ != config.port) relay_ = StartPortRelay(*remote, config.line);
    relay_->SetLine(config.line);
    remoteName_ = config.port;
    std::string error;
    relayTerminal_ = relay_->Terminal(&error);
    // An empty terminal means the relay has no connection; the driver is not called and the result
    // is ZYL_FAILED.
    if (relayTerminal_.empty()) return Unreachable(ZYL_FAILED, error);
  } else {
    // A local port drops any relay left from an earlier remote setting.
    relay_.reset();
    remoteName_.clear();
  }
  // For a remote port, the driver opens the relay's terminal rather than the configured name.
  FillPortName(settings.portName, remote ? relayTerminal_ : config.port);
  settings.portEnabled = config.enabled ? 1 : 0;
  settings.readTimeout = TimeoutUnits(config.readTimeoutMs);
  settings.line = config.line;
  return Call(ZYL_OP_COLD_START, &settings);
}

Outcome Line::WarmStart() { return Call(ZYL_OP_WARM_START, nullptr); }
Outcome Line::CloseCom() { return Call(ZYL_OP_CLOSE_COM, nullptr); }
Outcome Line::ReOpenCom() {
  if (!relay_) return Call(ZYL_OP_REOPEN_COM, nullptr);
  std::string error;
  const std::string terminal = relay_->Terminal(&error);
  if (terminal.empty()) {
    // The terminal the driver holds has hung up; it is let go at once.
    if (Context().portHandle != 0) CloseCom();
    return Unreachable(ZYL_COMM_ERROR, error);
  }
  if (terminal == relayTerminal_) {
    // Still the same connection: the driver's port is let go first, as its
    // reopen of a port it holds is refused.
    if (Context().portHandle != 0) CloseCom();
    return Call(ZYL_OP_REOPEN_COM, nullptr);
  }
  relayTerminal_ = terminal;
  // A new terminal is handed over with time-out 0 and zeroed line settings, which keep the
  // driver's current ones.
  return ChangePort(terminal, 0, LineSettings{});
}

Outcome Line::ChangePort(const std::string &driverName, int32_t readTimeout, const LineSettings &line) {
  PortChange change{};
  FillPortName(change.portName, driverName);
  change.readTimeout = readTimeout;
  change.line = line;
  return Call(ZYL_OP_CHANGE_ZYL_PARAMS, &change);
}

Outcome Line::Reopen() {
  // Close always runs first; the reopen's result is returned, with the close messages ahead of its
  // own.
  Outcome closed = CloseCom();
  Outcome reopened = ReOpenCom();
  closed.messages.insert(closed.messages.end(), reopened.messages.begin(), reopened.messages.end());
  reopened.messages = std::move(closed.messages);
  return reopened;
}

Outcome Line::ChangeZylParams(const std::string &port, std::optional<uint32_t> readTimeoutMs,
                              std::optional<LineSettings> line) {
  const int32_t readTimeout = readTimeoutMs ? TimeoutUnits(*readTimeoutMs) : 0;  // 0 keeps the current one
  const LineSettings settings = line ? *line : LineSettings{};                     // a baud rate of 0 keeps all four
  const std::optional<RemotePort> remote = ParseRemotePort(port);
  if (!remote) {
    relay_.reset();
    remoteName_.clear();
    return ChangePort(port, readTimeout, settings);
  }
  // The relay needs real settings, so when none are given it keeps the ones the context holds,
  // while the driver still receives zeroed settings meaning "keep".
  const LineSettings kept = line ? *line : Context().com.line;
  if (!relay_ || remoteName_ != port) relay_ = StartPortRelay(*remote, kept);
  relay_->SetLine(kept);
  remoteName_ = port;
  std::string error;
  relayTerminal_ = relay_->Terminal(&error);
  if (relayTerminal_.empty()) {
    if (Context().portHandle != 0) CloseCom();
    return Unreachable(ZYL_COMM_ERROR, error);
  }
  return ChangePort(relayTerminal_, readTimeout, settings);
}

Outcome Line::Parse(Gate *gate) {
  ParseRecord record{};
  record.addressString = gate->address.c_str();
  record.memType = MemTypeOf(gate->type);
  record.blockSize = static_cast<int32_t>(gate->blockSize);
  Outcome outcome = Call(gate->IsBlock() ? ZYL_OP_BLOCK_ADDRESS_PARSER : ZYL_OP_SINGLE_ADDRESS_PARSER, &record);
  // The encoded address is copied back even when the parse fails; Read and Write send gate.words
  // as it stands.
  gate->words = record.gateAddress;
  return outcome;
}

Result<std::vector<Value>> Line::Read(const Gate &gate) {
  Cells cells(gate);
  GateRecord record = RecordOf(gate, cells.data());
  Result<std::vector<Value>> read;
  // Assigning through the Outcome base fills the result and messages and leaves value empty.
  static_cast<Outcome &>(read) = Call(gate.IsBlock() ? ZYL_OP_BLOCK_READ : ZYL_OP_SINGLE_READ, &record);
  // Cells are decoded only on success; a failed read has no value.
  if (read.ok()) read.value = cells.Values();
  return read;
}

Outcome Line::Write(const Gate &gate, const std::vector<Value> &values) {
  Cells cells(gate);
  // Store throws on a wrong count, kind or range before the driver is called.
  cells.Store(values);
  GateRecord record = RecordOf(gate, cells.data());
  return Call(gate.IsBlock() ? ZYL_OP_BLOCK_WRITE : ZYL_OP_SINGLE_WRITE, &record);
}

Result<float> Line::ReadFloat(const Gate &gate) {
  ExpectSingle(gate, GateType::Float);
  return Typed<float>(Read(gate), [](const Value &v) { return std::get<float>(v); });
}

Result<int16_t> Line::ReadInt16(const Gate &gate) {
  ExpectSingle(gate, GateType::Int16);
  // Int16 cells come back as 0 to 65535, and the cast restores the sign: 65535 reads as -1.
  return Typed<int16_t>(Read(gate), [](const Value &v) { return static_cast<int16_t>(std::get<uint32_t>(v)); });
}

Result<int32_t> Line::ReadInt32(const Gate &gate) {
  ExpectSingle(gate, GateType::Int32);
  return Typed<int32_t>(Read(gate), [](const Value &v) { return static_cast<int32_t>(std::get<uint32_t>(v)); });
}

Result<bool> Line::ReadBit(const Gate &gate) {
  ExpectSingle(gate, GateType::Digital);
  return Typed<bool>(Read(gate), [](const Value &v) { return std::get<uint32_t>(v) != 0; });
}

Result<std::string> Line::ReadString(const Gate &gate) {
  ExpectSingle(gate, GateType::String);
  return Typed<std::string>(Read(gate), [](const Value &v) { return std::get<std::string>(v); });
}

Outcome Line::WriteFloat(const Gate &gate, float value) {
  ExpectSingle(gate, GateType::Float);
  return Write(gate, {value});
}

Outcome Line::WriteInt16(const Gate &gate, int16_t value) {
  ExpectSingle(gate, GateType::Int16);
  // Going through uint16_t turns -1 into 65535, which passes Store's 16-bit check; a direct cast
  // would give 0xFFFFFFFF and be refused.
  return Write(gate, {static_cast<uint32_t>(static_cast<uint16_t>(value))});
}

Outcome Line::WriteInt32(const Gate &gate, int32_t value) {
  ExpectSingle(gate, GateType::Int32);
  return Write(gate, {static_cast<uint32_t>(value)});
}

Outcome Line::WriteBit(const Gate &gate, bool value) {
  ExpectSingle(gate, GateType::Digital);
  return Write(gate, {uint32_t{value ? 1u : 0u}});
}

Outcome Line::WriteString(const Gate &gate, const std::string &value) {
  ExpectSingle(gate, GateType::String);
  return Write(gate, {value});
}

}  // namespace zyltorm
