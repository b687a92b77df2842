#include "address/address_parser.h"

#include <cstring>

#include "address/gate_address.h"
#include "address/messages.h"
#include "address/quoted_address.h"
#include "zyltorm/hostlog.h"

namespace zyltorm {
namespace {

constexpr const char kFormatLetters[] = "FfPpIJXBYZS";
constexpr const char kDigitOrBlank[] = " 0123456789";
// Every address of 11 characters or more is refused at character 11, so the
// parser never needs to look further than that into the host's text.
constexpr size_t kLongestLookedAt = 11;
// The station count is an 8-bit word: it can count 255 pairs without wrapping
// to "empty" and handing out indexes again.
constexpr unsigned kStationCapacity = 255;

// The address as the parser's messages quote it: no more than it reads.
QuotedAddress Quoted(const char *address) { return QuotedAddress(address, kLongestLookedAt); }

// Length of the host's text, counted no further than limit: the host's
// buffer may end right after its NUL, so nothing beyond it is read.
size_t BoundedLength(const char *text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

bool InClass(char c, const char *cls) { return c != '\0' && std::strchr(cls, c) != nullptr; }

// Position (from 1) of the first character from 6 on outside its class, or 0.
int FirstIllegalCharacter(const char *address, size_t length) {
  for (size_t i = 6; i <= length; ++i) {
    const char c = address[i - 1];
    const bool ok = i == 6 ? InClass(c, kFormatLetters) : i <= 10 ? InClass(c, kDigitOrBlank) : false;
    if (!ok) return static_cast<int>(i);
  }
  return 0;
}

// A number field: blanks are skipped (also past the field, to the end of the
// text), then one or two digits are taken. Nothing when only blanks remain.
std::optional<int> ReadNumberField(const char *text) {
  while (*text == ' ') ++text;
  if (*text < '0' || *text > '9') return std::nullopt;
  int value = *text++ - '0';
  if (*text >= '0' && *text <= '9') value = value * 10 + (*text - '0');
  return value;
}

}  // namespace

std::optional<uint32_t> FindStation(DeviceContext &context, const char *address) {
  const uint8_t group = static_cast<uint8_t>(address[0]);
  const uint8_t unit = static_cast<uint8_t>(address[1]);
  for (unsigned i = 0; i < context.stationCount; ++i) {
    if (context.stations[i][0] == group && context.stations[i][1] == unit) return i;
  }
  if (context.stationCount >= kStationCapacity) return std::nullopt;
  const unsigned index = context.stationCount;
  err(HOSTLOG_LEVEL_NOTICE, msg::kStation, index, group, unit);
  context.stations[index][0] = group;
  context.stations[index][1] = unit;
  context.stationCount = static_cast<uint8_t>(index + 1);
  return index;
}

int32_t Parse(DeviceContext &context, ParseRecord &record) {
  const char *address = record.addressString;
  // A null address is refused like any unusable one, nothing registered.
  if (address == nullptr) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kNoAddress);
    return ZYL_FAILED;
  }
  const size_t length = BoundedLength(address, kLongestLookedAt);
  if (const int bad = FirstIllegalCharacter(address, length)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kIllegalCharacter, bad, Quoted(address).c_str());
    return ZYL_FAILED;
  }

  GateAddress &ga = record.gateAddress;
  // An address of fewer than two characters has no station pair: nothing is
  // registered, and the length check below refuses it.
  if (length >= 2) {
    const std::optional<uint32_t> station = FindStation(context, address);
    if (!station) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kStationTableFull, Quoted(address).c_str());
      return ZYL_FAILED;
    }
    ga.stationIndex = *station;
  }
  auto at = [&](size_t position) -> uint32_t {
    return position <= length ? static_cast<uint8_t>(address[position - 1]) : 0u;
  };
  ga.channelFormat = (at(3) << 24) | at(6);
  ga.mnemonicComp = (at(4) << 24) | (at(5) << 16);
  ga.bitNumber = -1;
  ga.fixedWord = 32;

  switch (length) {
    case 6:
      return ZYL_OK;
    case 7:
    case 8: {
      const std::optional<int> bit = ReadNumberField(address + 6);
      if (!bit || *bit >= 32) {
        err(HOSTLOG_LEVEL_NORMAL, msg::kIllegalBitNumber, Quoted(address).c_str());
        return ZYL_FAILED;
      }
      ga.bitNumber = *bit;
      if (!IsHexLetter(static_cast<uint8_t>(at(6)))) {
        err(HOSTLOG_LEVEL_NORMAL, msg::kBitOnlyOnHex, Quoted(address).c_str());
        return ZYL_FAILED;
      }
      return ZYL_OK;
    }
    case 10: {
      const std::optional<int> offset = ReadNumberField(address + 6);
      if (!offset) {
        err(HOSTLOG_LEVEL_NORMAL, msg::kIllegalCompOffset, Quoted(address).c_str());
        return ZYL_FAILED;
      }
      ga.mnemonicComp |= static_cast<uint32_t>(*offset);
      // A block has at least one field: a size of 0 or of blanks only would
      // make a member with offset 0 look like a plain gate, so both are refused.
      const std::optional<int> size = ReadNumberField(address + 8);
      if (!size || *size < 1) {
        err(HOSTLOG_LEVEL_NORMAL, msg::kIllegalCompSize, Quoted(address).c_str());
        return ZYL_FAILED;
      }
      ga.mnemonicComp |= static_cast<uint32_t>(*size) << 8;
      return ZYL_OK;
    }
    default:
      err(HOSTLOG_LEVEL_NORMAL, msg::kIllegalLength, Quoted(address).c_str());
      return ZYL_FAILED;
  }
}

int32_t SingleAddressParser(DeviceContext &context, ParseRecord &record) {
  if (Parse(context, record) != ZYL_OK) return ZYL_FAILED;
  const GateAddress &ga = record.gateAddress;
  const int32_t type = record.memType;
  if (ga.bitNumber != -1) {
    if (type == ZYL_MEM_DIGITAL) return ZYL_OK;
    err(HOSTLOG_LEVEL_NORMAL, msg::kShouldBeDigital);
    return ZYL_FAILED;
  }
  bool accepted = false;
  const char *refusal = nullptr;
  switch (ZYL_FORMAT_LETTER(ga)) {
    case 'B':
      accepted = type == 0 || type == 1;
      refusal = msg::kShouldBe16Bit;
      break;
    case 'X':
      accepted = type == 0 || type == 1;
      refusal = msg::kShouldBe16BitInteger;
      break;
    case 'Y':
      accepted = type == 4 || type == 5 || type == 6;
      refusal = msg::kShouldBe32BitInteger;
      break;
    case 'Z':
      accepted = type == 0 || type == 1 || type == 4 || type == 5;
      refusal = msg::kShouldBe32Or16BitInteger;
      break;
    case 'S':
      accepted = type == ZYL_MEM_STRING;
      refusal = msg::kShouldBeString;
      break;
    default:  // the float letters F f P p I J
      accepted = type == ZYL_MEM_FLOAT;
      refusal = msg::kShouldBeFloat;
      break;
  }
  if (accepted) return ZYL_OK;
  err(HOSTLOG_LEVEL_NORMAL, "%s", refusal);
  return ZYL_FAILED;
}

int32_t BlockAddressParser(DeviceContext &context, ParseRecord &record) {
  if (Parse(context, record) != ZYL_OK) return ZYL_FAILED;
  const GateAddress &ga = record.gateAddress;
  if (!ZYL_IS_COMPOSITE(ga)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kShouldBeComposite);
    return ZYL_FAILED;
  }
  if (ZYL_COMP_OFFSET(ga) != 0) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kShouldBeFirstGate);
    return ZYL_FAILED;
  }
  if (static_cast<int32_t>(ZYL_COMP_SIZE(ga)) != record.blockSize) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kBlockSizeMismatch);
    return ZYL_FAILED;
  }
  return ZYL_OK;
}

}  // namespace zyltorm
