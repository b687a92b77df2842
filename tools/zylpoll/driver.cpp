/*
 * Wraps the driver's single entry point, zylMain_. Each operation becomes a ZylRequest carrying
 * the context, an operation code and a parameter record, and the driver's return code is passed
 * back unchanged. DriverLog registers itself as the host log's sink for its whole lifetime and
 * keeps every message. A caller clears it before an operation and asks Reason() after a failure.
 */
#include "driver.h"

#include <cstdio>
#include <cstring>

namespace zylpoll {
namespace {

constexpr const char *kTag = "ZYLTA> ";
constexpr const char *kRetValMark = "ret val is";

}  // namespace

// The sink receives this object's address as user data, so the object cannot be copied. The
// destructor unregisters the sink so that no message reaches a destroyed log.
DriverLog::DriverLog(SetSinkFunction setSink) : setSink_(setSink) { setSink_(&DriverLog::Sink, this); }

DriverLog::~DriverLog() { setSink_(nullptr, nullptr); }

void DriverLog::Sink(int32_t level, const char *message, void *user) {
  auto *log = static_cast<DriverLog *>(user);
  // A null message is kept as an empty line.
  LogLine line{level, message != nullptr ? message : "", WallClock::now()};
  if (log->echo_) {
    const std::string text = TimeOfDay(line.time, 6) + " driver[" + std::to_string(level) + "] " + line.text + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  log->lines_.push_back(std::move(line));
}

std::string DriverLog::Reason() const {
  if (lines_.empty()) return "the driver gave no message";
  // Walks back from the newest line to the first one without the "ret val is" mark. If every line
  // has the mark, chosen stays the newest. The tag is cut only when the text starts with it.
  auto chosen = lines_.rbegin();
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->text.find(kRetValMark) == std::string::npos) {
      chosen = it;
      break;
    }
  }
  const size_t tag = std::strlen(kTag);
  return chosen->text.compare(0, tag, kTag) == 0 ? chosen->text.substr(tag) : chosen->text;
}

int32_t Driver::Call(uint32_t operation, void *parameter) {
  ZylRequest request{};
  // Until AllocateContext runs, the context is empty and the driver gets a null pointer; this is
  // the case for GetZylInfo, which reports the size to allocate.
  request.context = context_.empty() ? nullptr : reinterpret_cast<DeviceContext *>(context_.data());
  request.operationCode = operation;
  request.parameter = parameter;
  return zylMain_(&request);
}

GateRecord Driver::RecordOf(const Gate &gate, Cells *cells) const {
  GateRecord record{};
  record.addressString = gate.address.c_str();
  record.gateAddress = gate.words;
  record.memType = MemTypeOf(gate.type);
  record.elementCount = static_cast<int32_t>(gate.CellCount());
  // The record points into gate.address and into the cells' bytes, so both must outlive the call.
  record.valuePtr = cells->data();
  return record;
}

int32_t Driver::GetZylInfo(DriverInfo *info) { return Call(ZYL_OP_GET_ZYL_INFO, info); }

int32_t Driver::ColdStart(const PortSettings &settings) {
  PortSettings copy = settings;  // the driver only reads it; the ABI's pointer is not const
  return Call(ZYL_OP_COLD_START, &copy);
}

int32_t Driver::ParseGate(Gate *gate) {
  ParseRecord record{};
  record.addressString = gate->address.c_str();
  record.memType = MemTypeOf(gate->type);
  record.blockSize = static_cast<int32_t>(gate->blockSize);
  const int32_t result = Call(gate->IsBlock() ? ZYL_OP_BLOCK_ADDRESS_PARSER : ZYL_OP_SINGLE_ADDRESS_PARSER, &record);
  // The record starts zeroed, and words is copied back whatever the result, including after a
  // failed parse.
  gate->words = record.gateAddress;
  return result;
}

int32_t Driver::Read(const Gate &gate, Cells *cells) {
  GateRecord record = RecordOf(gate, cells);
  return Call(gate.IsBlock() ? ZYL_OP_BLOCK_READ : ZYL_OP_SINGLE_READ, &record);
}

int32_t Driver::Write(const Gate &gate, Cells *cells) {
  GateRecord record = RecordOf(gate, cells);
  return Call(gate.IsBlock() ? ZYL_OP_BLOCK_WRITE : ZYL_OP_SINGLE_WRITE, &record);
}

int32_t Driver::EndZyl() { return Call(ZYL_OP_END_ZYL, nullptr); }

}  // namespace zylpoll
