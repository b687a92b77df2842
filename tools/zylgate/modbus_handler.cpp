#include "modbus_handler.h"

#include <cstring>

#include "event_log.h"

namespace zylgate {
namespace {

using json = nlohmann::json;

constexpr size_t kHeader = 7;  // transaction, protocol, length, unit

// Quantities a request may ask for: what fits in one response.
constexpr uint32_t kMaxReadBits = 2000, kMaxReadRegisters = 125, kMaxWriteBits = 1968, kMaxWriteRegisters = 123;

uint16_t Word(const uint8_t *at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void PutWord(ModbusFrame *frame, uint32_t word) {
  frame->push_back(static_cast<uint8_t>(word >> 8));
  frame->push_back(static_cast<uint8_t>(word));
}

// The request's header with the PDU's length filled in.
ModbusFrame Respond(const ModbusFrame &request, const ModbusFrame &pdu) {
  ModbusFrame frame(request.begin(), request.begin() + 4);
  PutWord(&frame, static_cast<uint32_t>(pdu.size() + 1));
  frame.push_back(request[6]);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

ModbusResult Exception(const ModbusFrame &request, uint8_t code) {
  ModbusResult result;
  result.function = request[7];
  result.exception = code;
  result.response = Respond(request, {static_cast<uint8_t>(request[7] | 0x80), code});
  return result;
}

ModbusResult Normal(const ModbusFrame &request, const ModbusFrame &pdu) {
  ModbusResult result;
  result.function = request[7];
  result.response = Respond(request, pdu);
  return result;
}

ModbusTable ReadTable(uint8_t function) {
  switch (function) {
    case 1: return ModbusTable::Coils;
    case 2: return ModbusTable::DiscreteInputs;
    case 3: return ModbusTable::HoldingRegisters;
    default: return ModbusTable::InputRegisters;
  }
}

// Two words of a 32-bit value in the configured order.
void PutLong(std::vector<uint16_t> *words, uint32_t value, bool highFirst) {
  const auto high = static_cast<uint16_t>(value >> 16), low = static_cast<uint16_t>(value);
  words->push_back(highFirst ? high : low);
  words->push_back(highFirst ? low : high);
}

uint32_t TakeLong(const uint16_t *words, bool highFirst) {
  return highFirst ? (uint32_t{words[0]} << 16 | words[1]) : (uint32_t{words[1]} << 16 | words[0]);
}

// One member's words (a bit is one word of 0 or 1); false when the value
// is not of the gate's kind.
bool PutMember(const json &value, GateKind kind, uint32_t width, bool highFirst, std::vector<uint16_t> *words) {
  switch (kind) {
    case GateKind::Float: {
      if (!value.is_number()) return false;
      const float number = static_cast<float>(value.get<double>());
      uint32_t bits = 0;
      std::memcpy(&bits, &number, sizeof bits);
      PutLong(words, bits, highFirst);
      return true;
    }
    case GateKind::Int32:
    case GateKind::Int16:
      if (!value.is_number_integer()) return false;
      if (kind == GateKind::Int16) words->push_back(static_cast<uint16_t>(value.get<int64_t>()));
      else PutLong(words, static_cast<uint32_t>(value.get<int64_t>()), highFirst);
      return true;
    case GateKind::Digital:
      if (value.is_boolean()) words->push_back(value.get<bool>());
      else if (value.is_number()) words->push_back(value.get<double>() != 0);
      else return false;
      return true;
    case GateKind::String: {
      std::string bytes;
      if (!value.is_string() || !BytesOfText(value.get<std::string>(), &bytes)) return false;
      // Two characters a register, the first in the high byte; NUL-padded, cut at the registers' room.
      bytes.resize(width * 2, '\0');
      for (size_t i = 0; i < bytes.size(); i += 2)
        words->push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) << 8 | static_cast<uint8_t>(bytes[i + 1])));
      return true;
    }
  }
  return false;
}

// The words of a gate's value, every member; false when it has no value to serve.
bool WordsOf(const ModbusEntry &entry, const json &value, bool highFirst, std::vector<uint16_t> *words) {
  if (!entry.block) return PutMember(value, entry.kind, entry.width, highFirst, words);
  if (!value.is_array() || value.size() != entry.members) return false;
  for (const auto &member : value)
    if (!PutMember(member, entry.kind, entry.width, highFirst, words)) return false;
  return true;
}

// A value read and current: a stale copy, a failed newest read or a down
// line (stale too) is none.
bool Serves(const GateSnapshot &gate) { return gate.quality == "good" && !gate.value.is_null(); }

// An integer gate's registers hold the instrument's count, as any Modbus
// device's do: a PLC or HMI scales it with its own factor, and a signed
// count is its two's complement word. A float gate holds the engineering value.
bool CarriesCount(const ModbusEntry &entry, const GateSnapshot &gate) {
  return (entry.kind == GateKind::Int16 || entry.kind == GateKind::Int32) && gate.meta.Converts(entry.kind);
}

const json &ServedValue(const ModbusEntry &entry, const GateSnapshot &gate) {
  return CarriesCount(entry, gate) && !gate.raw.is_null() ? gate.raw : gate.value;
}

// A member's value from the words a client wrote.
json MemberOf(const uint16_t *words, GateKind kind, uint32_t width, bool highFirst) {
  switch (kind) {
    case GateKind::Float: {
      const uint32_t bits = TakeLong(words, highFirst);
      float number = 0;
      std::memcpy(&number, &bits, sizeof number);
      // A NaN or infinity stays one, for the value check to refuse.
      return static_cast<double>(number);
    }
    case GateKind::Int32: return TakeLong(words, highFirst);
    case GateKind::Int16: return words[0];
    case GateKind::Digital: return words[0] != 0;
    case GateKind::String: {
      std::string bytes;
      for (uint32_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>(words[i] >> 8));
        bytes.push_back(static_cast<char>(words[i] & 0xFF));
      }
      // The text ends at its first NUL, the padding of a shorter one.
      bytes.resize(std::strlen(bytes.c_str()));
      return TextOfBytes(bytes);
    }
  }
  return nullptr;
}

json ValueOf(const ModbusEntry &entry, const uint16_t *words, bool highFirst) {
  if (!entry.block) return MemberOf(words, entry.kind, entry.width, highFirst);
  json members = json::array();
  for (uint32_t m = 0; m < entry.members; ++m) members.push_back(MemberOf(words + m * entry.width, entry.kind, entry.width, highFirst));
  return members;
}

// A write's request: its table, first address, and one word per address
// (0 or 1 for a bit); nothing with the exception to answer.
struct WriteWords {
  ModbusTable table = ModbusTable::HoldingRegisters;
  uint32_t start = 0;
  std::vector<uint16_t> words;
  uint8_t exception = 0;
};

// Nothing when the frame's length is not the function's: it closes the connection.
std::optional<WriteWords> ParseWrite(const ModbusFrame &request) {
  WriteWords out;
  const uint8_t function = request[7];
  const size_t pdu = request.size() - kHeader;
  if (pdu < 5) return std::nullopt;
  out.start = Word(&request[8]);
  const uint16_t second = Word(&request[10]);
  out.table = function == 5 || function == 15 ? ModbusTable::Coils : ModbusTable::HoldingRegisters;
  if (function == 5 || function == 6) {
    if (pdu != 5) return std::nullopt;
    if (function == 5 && second != 0xFF00 && second != 0x0000) out.exception = kIllegalValue;
    out.words.push_back(function == 5 ? second == 0xFF00 : second);
    return out;
  }
  if (pdu < 6) return std::nullopt;
  const uint8_t bytes = request[12];
  if (pdu != 6u + bytes) return std::nullopt;
  const bool bits = function == 15;
  if (second == 0 || second > (bits ? kMaxWriteBits : kMaxWriteRegisters) ||
      bytes != (bits ? (second + 7u) / 8u : second * 2u)) {
    out.exception = kIllegalValue;
    return out;
  }
  for (uint32_t i = 0; i < second; ++i)
    out.words.push_back(bits ? static_cast<uint16_t>((request[13 + i / 8] >> (i % 8)) & 1)
                             : Word(&request[13 + 2 * i]));
  return out;
}

// Why a part was not written, in plain words: the refusal's, or the line's answer's.
std::string WhyNot(const WriteReply &reply) {
  if (reply.body.contains("error")) return reply.body["error"].get<std::string>();
  const std::string reason = reply.body.value("reason", std::string());
  return reason.empty() ? "result " + std::to_string(reply.body.value("result", 2)) : reason;
}

// A write spanning gates is refused whole while any of them is known to be
// out of reach (its line down, its station silent): no gate is written then.
bool OutOfReach(const std::vector<ModbusWrite::Part> &parts, const std::vector<LineSnapshot> &lines) {
  for (const auto &part : parts) {
    const LineSnapshot &line = lines[part.gate.lineId];
    const auto backOff = line.stationBackOff.find(StationOfAddress(part.gate.address));
    if (!line.up || (backOff != line.stationBackOff.end() && backOff->second > 0)) return true;
  }
  return false;
}

ModbusFrame WrittenResponse(const ModbusFrame &request) {
  // 5 and 6 echo the request; 15 and 16 its address and quantity.
  return Respond(request, ModbusFrame(request.begin() + kHeader, request.begin() + kHeader + 5));
}

}  // namespace

uint8_t ExceptionOf(const WriteReply &reply) {
  if (reply.busy) return kServerBusy;
  switch (reply.status) {
    case 200: return 0;
    case 400: return kIllegalValue;
    case 403: return kIllegalFunction;
    case 502:
      // The instrument refused it (result 1), or did not answer.
      return reply.body.value("result", 2) == 1 ? kDeviceFailure : kGatewayTarget;
    default: return kGatewayTarget;
  }
}

ModbusWrite::ModbusWrite(ModbusFrame request, std::vector<Part> parts, WriteSubmitter submit,
                         std::chrono::milliseconds takeWithin)
    : request_(std::move(request)), parts_(std::move(parts)), submit_(std::move(submit)), takeWithin_(takeWithin) {}

std::optional<ModbusFrame> ModbusWrite::Poll(Clock::time_point now) {
  while (next_ < parts_.size()) {
    Part &part = parts_[next_];
    if (!part.reply) part.reply = Settle(&part, now);
    if (!part.reply) return std::nullopt;
    if (ExceptionOf(*part.reply) != 0) break;
    ++next_;
  }
  if (next_ > 0 && next_ < parts_.size()) LogEvent(PartlyCarried());
  return Response();
}

std::optional<WriteReply> ModbusWrite::Settle(Part *part, Clock::time_point now) {
  if (!part->slot) {
    WriteTicket ticket = submit_(part->index, part->value);
    if (auto refused = RefuseTicket(ticket, part->gate)) return refused;
    part->slot = std::move(ticket.slot);
    part->takeBy = now + takeWithin_;
  }
  WriteAnswer answer;
  switch (part->slot->Settle(now, &answer)) {
    case WriteSlot::Look::Answered: return AnswerReply(part->gate, part->value, answer);
    case WriteSlot::Look::Late: return LateReply(part->gate);
    case WriteSlot::Look::Waiting: break;
  }
  // Not taken in the client's time: never sent. Taken: the driver's transaction bounds the wait.
  if (now >= part->takeBy && part->slot->Withdraw()) return LateReply(part->gate, takeWithin_);
  return std::nullopt;
}

ModbusFrame ModbusWrite::Response() const {
  if (next_ == parts_.size()) return WrittenResponse(request_);
  // Some gates written before one failed: the request as a whole failed, though not without effect.
  const uint8_t code = next_ == 0 ? ExceptionOf(*parts_[0].reply) : uint8_t{kDeviceFailure};
  return Respond(request_, {static_cast<uint8_t>(Function() | 0x80), code});
}

std::string ModbusWrite::PartlyCarried() const {
  const auto names = [this](size_t from, size_t to) {
    std::string list;
    for (size_t i = from; i < to; ++i) list += (list.empty() ? "" : ", ") + parts_[i].gate.name;
    return list;
  };
  const bool bits = Function() == 15;
  const Part &failed = parts_[next_];
  // No answer: the instrument may have taken it, its acknowledgement lost.
  const bool unanswered = failed.reply->status == 502 && failed.reply->body.value("result", 2) == 2;
  std::string text = "modbus: a write to unit " + std::to_string(request_[6]) + " (function " +
                     std::to_string(Function()) + ", " + (bits ? "coils " : "registers ") +
                     std::to_string(Word(&request_[8])) + " to " +
                     std::to_string(Word(&request_[8]) + Word(&request_[10]) - 1) +
                     ") was carried in part and answered 0x04: written " + names(0, next_) +
                     (unanswered ? "; unanswered " : "; not written ") + failed.gate.name + " (" +
                     WhyNot(*failed.reply) + ")";
  if (next_ + 1 < parts_.size()) text += "; not sent " + names(next_ + 1, parts_.size());
  return text;
}

ModbusResult ModbusHandler::Handle(const uint8_t *frame, size_t length) const {
  if (length < kHeader + 1 || length > 260 || Word(frame + 2) != 0 || Word(frame + 4) != length - 6) return {};
  const ModbusFrame request(frame, frame + length);
  const ModbusUnit *unit = map_->Unit(request[6]);
  const uint8_t function = request[7];
  // 0x80 and above are the answers' exception codes: no client sends one.
  if (function & 0x80) return {};
  const bool known = (function >= 1 && function <= 6) || function == 15 || function == 16;
  if (!known) return Exception(request, kIllegalFunction);
  // No such unit behind this gateway.
  if (!unit) return Exception(request, kGatewayPath);
  if (function <= 4) return Read(request, *unit);
  return Write(request, *unit);
}

ModbusResult ModbusHandler::Read(const ModbusFrame &request, const ModbusUnit &unit) const {
  if (request.size() != kHeader + 5) return {};
  const uint8_t function = request[7];
  const uint32_t start = Word(&request[8]), quantity = Word(&request[10]);
  const bool bits = function <= 2;
  if (quantity == 0 || quantity > (bits ? kMaxReadBits : kMaxReadRegisters)) return Exception(request, kIllegalValue);
  if (start + quantity > 65536) return Exception(request, kIllegalAddress);
  const ModbusTable table = ReadTable(function);
  // Every address first: an unmapped one answers 0x02 whatever the values.
  for (uint32_t address = start; address < start + quantity;) {
    const ModbusEntry *entry = unit.Find(table, address);
    if (!entry) return Exception(request, kIllegalAddress);
    address = entry->End();
  }
  const std::vector<GateSnapshot> gates = state_->Gates();
  std::vector<uint16_t> words;
  for (uint32_t address = start; address < start + quantity;) {
    const ModbusEntry &entry = *unit.Find(table, address);
    std::vector<uint16_t> all;
    if (!Serves(gates[entry.gate]) || !WordsOf(entry, ServedValue(entry, gates[entry.gate]), map_->highWordFirst, &all))
      return Exception(request, kGatewayTarget);
    const uint32_t end = std::min(entry.End(), start + quantity);
    words.insert(words.end(), all.begin() + (address - entry.start), all.begin() + (end - entry.start));
    address = end;
  }
  ModbusFrame pdu{function};
  if (bits) {
    pdu.push_back(static_cast<uint8_t>((quantity + 7) / 8));
    pdu.resize(2 + (quantity + 7) / 8);
    for (uint32_t i = 0; i < quantity; ++i)
      if (words[i]) pdu[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  } else {
    pdu.push_back(static_cast<uint8_t>(quantity * 2));
    for (uint16_t word : words) PutWord(&pdu, word);
  }
  return Normal(request, pdu);
}

ModbusResult ModbusHandler::Write(const ModbusFrame &request, const ModbusUnit &unit) const {
  const std::optional<WriteWords> parsed = ParseWrite(request);
  if (!parsed) return {};
  if (parsed->exception) return Exception(request, parsed->exception);
  const uint32_t end = parsed->start + static_cast<uint32_t>(parsed->words.size());
  if (end > 65536) return Exception(request, kIllegalAddress);
  const std::vector<GateSnapshot> gates = state_->Gates();
  std::vector<ModbusWrite::Part> parts;
  // Whole gates only: half a 32-bit value, a part of a text or of a block
  // would be a value nobody wrote.
  for (uint32_t address = parsed->start; address < end;) {
    const ModbusEntry *entry = unit.Find(parsed->table, address);
    if (!entry) return Exception(request, kIllegalAddress);
    if (entry->start != address || entry->End() > end) return Exception(request, kIllegalValue);
    const GateSnapshot &gate = gates[entry->gate];
    json value = ValueOf(*entry, &parsed->words[address - parsed->start], map_->highWordFirst);
    // A count written becomes the engineering value every write is checked in (limits, whole counts).
    if (CarriesCount(*entry, gate)) value = EngineeringOf(gate.meta, entry->kind, value);
    if (auto refused = RefuseGate(gate, writesOn_)) return Exception(request, ExceptionOf(*refused));
    if (auto refused = RefuseValue(gate, value)) return Exception(request, ExceptionOf(*refused));
    ModbusWrite::Part part;
    part.index = entry->gate;
    part.gate = gate;
    part.value = std::move(value);
    parts.push_back(std::move(part));
    address = entry->End();
  }
  // Every part checked before any is sent.
  if (parts.size() > 1 && OutOfReach(parts, state_->Lines())) return Exception(request, kGatewayTarget);
  ModbusResult result;
  result.function = request[7];
  auto write = std::make_unique<ModbusWrite>(request, std::move(parts), submit_, writeWait_);
  if (auto response = write->Poll(ModbusWrite::Clock::now())) {  // refused by its line at once
    result.exception = (*response)[7] & 0x80 ? (*response)[8] : 0;
    result.response = std::move(*response);
  } else {
    result.write = std::move(write);
  }
  return result;
}

}  // namespace zylgate
