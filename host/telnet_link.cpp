#include "telnet_link.h"

namespace zyltorm {
namespace {

// Telnet commands and options.
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
// The COM port option's requests of a client.
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kPurgeData = 12;
// Its parity and stop-size values, indexed by the driver's codes (parity
// none odd even mark space; stop bits 1, 1.5, 2).
constexpr uint8_t kParityValue[] = {1, 2, 3, 4, 5};
constexpr uint8_t kStopSizeValue[] = {1, 3, 2};
constexpr uint8_t kPurgeInput = 1, kPurgeOutput = 2, kPurgeBoth = 3;

std::string Verb(uint8_t verb, uint8_t option) { return {char(kIac), char(verb), char(option)}; }

std::string SubNegotiation(uint8_t request, const std::string &value) {
  std::string out = {char(kIac), char(kSb), char(kComPort), char(request)};
  TelnetLink::Escape(reinterpret_cast<const uint8_t *>(value.data()), value.size(), &out);
  out += {char(kIac), char(kSe)};
  return out;
}

}  // namespace

std::string TelnetLink::Start(const LineSettings &line) {
  *this = TelnetLink{};
  line_ = line;
  // Binary both ways, so that no byte of the line is taken for text; the
  // option that sets the line is offered, the settings wait for its taking.
  for (auto [verb, option] : {std::pair{kWill, kBinary}, {kDo, kBinary}, {kWill, kComPort}})
    sent_.insert(static_cast<uint16_t>(verb << 8 | option));
  return Verb(kWill, kBinary) + Verb(kDo, kBinary) + Verb(kWill, kComPort);
}

void TelnetLink::Escape(const uint8_t *bytes, size_t count, std::string *out) {
  for (size_t i = 0; i < count; ++i) {
    out->push_back(static_cast<char>(bytes[i]));
    if (bytes[i] == kIac) out->push_back(static_cast<char>(kIac));
  }
}

void TelnetLink::Take(const uint8_t *bytes, size_t count, std::string *data, std::string *reply) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    switch (state_) {
      case State::Data:
        if (byte == kIac) state_ = State::Command;
        else data->push_back(static_cast<char>(byte));
        break;
      case State::Command:
        state_ = State::Data;
        if (byte == kIac) data->push_back(static_cast<char>(byte));
        else if (byte >= kWill && byte <= kDont) state_ = State::Option, request_ = byte;
        else if (byte == kSb) state_ = State::Sub, subLength_ = 0;
        break;  // NOP, GA, DM and the like carry nothing for a line
      case State::Option:
        Answer(request_, byte, reply);
        state_ = State::Data;
        break;
      case State::Sub:
        // The server's answers to our settings; nothing to act on. Their
        // length is not bounded by the protocol, so they are not kept.
        if (byte == kIac) state_ = State::SubCommand;
        ++subLength_;
        break;
      case State::SubCommand:
        // IAC IAC is a 255 inside; IAC SE, or anything else, ends it.
        state_ = byte == kIac ? State::Sub : State::Data;
        break;
    }
  }
}

void TelnetLink::Answer(uint8_t request, uint8_t option, std::string *reply) {
  uint8_t verb = 0;
  switch (request) {
    case kDo: verb = option == kBinary || option == kComPort ? kWill : kWont; break;
    case kDont: verb = kWont; break;
    case kWill: verb = option == kBinary || option == kSuppressGoAhead ? kDo : kDont; break;
    default: verb = kDont; break;  // WONT
  }
  // Each answer goes once: a server repeating itself cannot start a loop.
  if (sent_.insert(static_cast<uint16_t>(verb << 8 | option)).second) *reply += Verb(verb, option);
  if (option != kComPort || request == kWill || request == kWont) return;
  const bool agreed = request == kDo;
  if (agreed && !comPortAgreed_) {
    comPortAgreed_ = true;
    *reply += LineCommands();
  }
  comPortAgreed_ = agreed;
}

std::string TelnetLink::SetLine(const LineSettings &line) {
  line_ = line;
  return comPortAgreed_ ? LineCommands() : std::string();
}

std::string TelnetLink::LineCommands() const {
  const uint32_t baud = line_.baudRate;
  const std::string baudValue = {char(baud >> 24), char(baud >> 16 & 0xFF), char(baud >> 8 & 0xFF), char(baud & 0xFF)};
  const uint8_t parity = line_.parity < 5 ? kParityValue[line_.parity] : kParityValue[0];
  const uint8_t stopSize = line_.stopBits < 3 ? kStopSizeValue[line_.stopBits] : kStopSizeValue[0];
  return SubNegotiation(kSetBaudRate, baudValue) +
         SubNegotiation(kSetDataSize, std::string(1, static_cast<char>(line_.dataBits))) +
         SubNegotiation(kSetParity, std::string(1, static_cast<char>(parity))) +
         SubNegotiation(kSetStopSize, std::string(1, static_cast<char>(stopSize)));
}

std::string TelnetLink::Purge(bool input, bool output) const {
  if (!comPortAgreed_ || (!input && !output)) return {};
  const uint8_t which = input && output ? kPurgeBoth : input ? kPurgeInput : kPurgeOutput;
  return SubNegotiation(kPurgeData, std::string(1, static_cast<char>(which)));
}

}  // namespace zyltorm
