// The address parsers against any address text, gate type and block size,
// on a station table that may be nearly full.
//
// Input: [parser: bit 0 block][memType][blockSize][stations already held][address...]
// The address ends at the input's first NUL and sits in a block of exactly
// its size, so a read past its NUL is reported.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"

namespace {

using zylfuzz::Require;

// strchr also matches the terminating NUL, so the c != '\0' test keeps NUL from counting as a hex
// letter.
bool IsHexLetter(char c) { return std::strchr("BXYZ", c) != nullptr && c != '\0'; }

// Which gate types each letter takes, as the host's gate types are documented.
bool Accepts(char letter, int32_t memType) {
  switch (letter) {
    case 'B':
    case 'X': return memType == 0 || memType == 1;
    case 'Y': return memType == 4 || memType == 5 || memType == 6;
    case 'Z': return memType == 0 || memType == 1 || memType == 4 || memType == 5;
    case 'S': return memType == 7;
    default: return memType == 3;
  }
}

// Checks an accepted address against its gate words. Six characters make a plain gate, seven or
// eight a bit gate such as "01 PVX3" or "01 PVY31", and ten a composite gate. The station index
// must point at an entry holding the address's first two characters.
void CheckAccepted(const DeviceContext &context, const ParseRecord &record, const char *address, bool block) {
  const size_t n = std::strlen(address);
  const GateAddress &ga = record.gateAddress;
  Require(n == 6 || n == 7 || n == 8 || n == 10, "only 6, 7, 8 or 10 characters are accepted");
  const char letter = address[5];
  Require(std::strchr("FfPpIJXBYZS", letter) != nullptr, "the format letter is one of eleven");
  Require(ZYL_FORMAT_LETTER(ga) == static_cast<uint8_t>(letter), "formatLetter is character 6");
  Require(ZYL_CHANNEL(ga) == static_cast<uint8_t>(address[2]), "channel is character 3");
  Require(
      ZYL_MNEMONIC1(ga) == static_cast<uint8_t>(address[3]) && ZYL_MNEMONIC2(ga) == static_cast<uint8_t>(address[4]),
      "the mnemonic is characters 4 and 5");
  Require(ga.fixedWord == 32, "fixedWord is 32");
  Require(ga.stationIndex < context.stationCount, "the station index names a registered pair");
  Require(context.stations[ga.stationIndex][0] == static_cast<uint8_t>(address[0]) &&
              context.stations[ga.stationIndex][1] == static_cast<uint8_t>(address[1]),
          "the station index names this address's pair");
  if (n == 7 || n == 8) {
    Require(ga.bitNumber >= 0 && ga.bitNumber <= 31 && IsHexLetter(letter), "a bit gate: bit 0 to 31, hex letter");
    Require((ga.mnemonicComp & 0xFFFFu) == 0, "a bit gate is not composite");
  } else {
    Require(ga.bitNumber == -1, "no bit number but on bit gates");
  }
  if (n == 10) {
    Require(ZYL_COMP_SIZE(ga) >= 1 && ZYL_COMP_SIZE(ga) <= 99 && ZYL_COMP_OFFSET(ga) <= 99,
            "a composite size of 1 to 99, an offset of 0 to 99");
  } else {
    Require((ga.mnemonicComp & 0xFFFFu) == 0, "only 10 characters make a composite gate");
  }
  // The block parser must give the first gate of a composite whose size is the host's blockSize; a
  // single gate's type must suit its bit number or its letter.
  if (block) {
    Require(ZYL_IS_COMPOSITE(ga) && ZYL_COMP_OFFSET(ga) == 0 && ZYL_COMP_SIZE(ga) == record.blockSize,
            "a block gate is the first of a block of the host's size");
  } else if (ga.bitNumber != -1) {
    Require(record.memType == ZYL_MEM_DIGITAL, "a bit gate is DIGITAL");
  } else {
    Require(Accepts(letter, record.memType), "the letter takes the gate type");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zylfuzz::Log &log = zylfuzz::Log::Get();
  log.Clear();
  zylfuzz::Input in(data, size);
  // Only bit 0 of the first byte picks the parser. memType and blockSize are sign-extended from
  // one byte, so 0xFF reaches them as -1.
  const bool block = (in.Byte() & 1) != 0;
  const int32_t memType = static_cast<int8_t>(in.Byte());
  const int32_t blockSize = static_cast<int8_t>(in.Byte());
  const uint8_t held = in.Byte();

  auto context = std::make_unique<DeviceContext>();
  std::memset(context.get(), 0, sizeof(DeviceContext));
  // A table near its end: pairs no address of the corpus names.
  if (held >= 250) {
    for (unsigned i = 0; i < held; ++i) {
      context->stations[i][0] = 0xFF;
      context->stations[i][1] = static_cast<uint8_t>(i);
    }
    context->stationCount = held;
  }

  std::vector<uint8_t> text = in.Rest();
  // Cuts the text at its first NUL so the address has none inside it; ExactBytes then adds a
  // single NUL at the very end of the block.
  text.erase(std::find(text.begin(), text.end(), 0), text.end());
  zylfuzz::ExactBytes address(text, true);

  ParseRecord record;
  // The 0x5A fill makes any write to a field the parser must not touch show up in the later
  // comparisons with before.
  std::memset(&record, 0x5A, sizeof record);
  record.addressString = address.text();
  record.memType = memType;
  record.blockSize = blockSize;
  const ParseRecord before = record;
  const unsigned countBefore = context->stationCount;

  const int32_t result =
      block ? zyltorm::BlockAddressParser(*context, record) : zyltorm::SingleAddressParser(*context, record);

  Require(result == ZYL_OK || result == ZYL_FAILED, "the parsers answer 0 or 1");
  // Acceptance logs nothing at level 8, and refusal logs exactly one message at that level.
  Require(log.CountAt(HOSTLOG_LEVEL_NORMAL) == (result == ZYL_OK ? 0u : 1u), "a refusal logs one level-8 message");
  Require(record.addressString == before.addressString && record.memType == before.memType &&
              record.blockSize == before.blockSize,
          "only the address words of the record are written");
  // Unsigned: if the count ever went down, the difference would wrap to a large value and fail
  // added <= 1.
  const unsigned added = context->stationCount - countBefore;
  Require(added <= 1 && log.CountAt(HOSTLOG_LEVEL_NOTICE) == added, "at most one new station, announced");
  if (added == 1) {
    Require(context->stations[countBefore][0] == address.data()[0] &&
                context->stations[countBefore][1] == address.data()[1],
            "the new station is the address's pair");
  }
  // rfind with position 0 is a prefix test on the last message only.
  if (!log.lines().empty() && log.lines().back().second.rfind("ZYLTA> Parse() Illegal character", 0) == 0) {
    Require(added == 0 && std::memcmp(&record, &before, sizeof record) == 0,
            "an illegal character is refused before anything is written");
  }
  if (result == ZYL_OK) CheckAccepted(*context, record, address.text(), block);
  return 0;
}
