// StoreData against any reply text, for every gate shape (single, bit,
// half-word, string, composite member and block), also with gate words a host
// may have corrupted. The host's cells lie between guard bytes; no byte
// outside the cells the operation may store may change.
//
// Input: [shape][flags][elementCount][corrupt: which word][corrupt: value]
//        [cell contents...][reply text...]
// flags bit 0: a block read (else a single read); bit 1: the reply text is
// prefixed with the gate's channel and mnemonic.
#include "convert/field_formats.h"
#include "convert/reply_storage.h"
#include "fuzz_support.h"

namespace {

using zylfuzz::Require;
using zyltorm::convert::StoreMode;

void Corrupt(GateRecord &gate, uint8_t which, uint8_t value) {
  GateAddress &ga = gate.gateAddress;
  switch (which % 8) {
    case 1: ga.bitNumber = static_cast<int8_t>(value); break;
    case 2: ga.mnemonicComp = (ga.mnemonicComp & 0xFFFF0000u) | (uint32_t{value} << 8) | (value & 0x0Fu); break;
    case 3: gate.memType = static_cast<int8_t>(value) % 10; break;
    case 4: ga.channelFormat = (ga.channelFormat & 0xFF000000u) | value; break;
    default: break;
  }
}

uint32_t WordAt(const uint8_t *cell) {
  uint32_t word;
  std::memcpy(&word, cell, sizeof word);
  return word;
}

// What a single, non-composite read leaves in its cell: the decoder's word,
// then the bit and the host's half-word layout.
void CheckSingle(const GateRecord &gate, const std::vector<uint8_t> &text, size_t skip,
                 const zylfuzz::GuardedCells &cells, int32_t result) {
  if (result != ZYL_OK) {
    Require(cells.Unchanged(), "a rejected reply leaves the cell as it was");
    return;
  }
  Require(text.size() >= skip, "an accepted reply holds the channel and mnemonic");
  const uint8_t *field = text.data() + skip;
  const uint32_t length = static_cast<uint32_t>(text.size() - skip);
  if (gate.memType == ZYL_MEM_STRING) {
    Require(strnlen(reinterpret_cast<const char *>(cells.Cell(0)), ZYL_STRING_CELL_SIZE) < ZYL_STRING_CELL_SIZE,
            "a string cell ends with its NUL");
    return;
  }
  uint32_t word = 0;
  const uint8_t letter = ZYL_FORMAT_LETTER(gate.gateAddress);
  const zyltorm::convert::FieldResult decoded = gate.memType == ZYL_MEM_FLOAT
                                                    ? zyltorm::convert::GetFloatField(letter, field, length, &word)
                                                    : zyltorm::convert::GetHexField(field, length, &word);
  Require(decoded == zyltorm::convert::FieldResult::kOk, "the reply was accepted because its field decodes");
  if (gate.gateAddress.bitNumber != -1) word = (word >> gate.gateAddress.bitNumber) & 1u;
  const int32_t t = gate.memType;
  if (t == ZYL_MEM_INT16 || t == ZYL_MEM_INT16_ALT || t == ZYL_MEM_DIGITAL) word = (word << 16) | (word >> 16);
  Require(WordAt(cells.Cell(0)) == word, "the cell holds the decoded word in the host's layout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zylfuzz::Log &log = zylfuzz::Log::Get();
  log.Clear();
  zylfuzz::Input in(data, size);
  GateRecord gate = zylfuzz::GateOf(zylfuzz::kShapes[in.Byte() % zylfuzz::kShapeCount]);
  const uint8_t flags = in.Byte();
  const StoreMode mode = (flags & 1) ? StoreMode::kWholeBlock : StoreMode::kSingleGate;
  gate.elementCount = static_cast<int8_t>(in.Byte());
  const uint8_t which = in.Byte();
  Corrupt(gate, which, in.Byte());

  // The cells the host hands over: elementCount of them, one at least.
  const size_t count = gate.elementCount < 1 ? 1 : static_cast<size_t>(gate.elementCount);
  zylfuzz::GuardedCells cells(zylfuzz::CellSizeOf(gate), count, in);
  gate.valuePtr = cells.cells();

  std::vector<uint8_t> text;
  const uint8_t channel = ZYL_CHANNEL(gate.gateAddress);
  if (flags & 2) {
    if (channel != 0x20) text.push_back(channel);
    text.push_back(ZYL_MNEMONIC1(gate.gateAddress));
    text.push_back(ZYL_MNEMONIC2(gate.gateAddress));
  }
  const std::vector<uint8_t> rest = in.Rest();
  text.insert(text.end(), rest.begin(), rest.end());
  if (text.size() > ZYL_BUFFER_SIZE - 2) return -1;  // no reply is longer
  zylfuzz::ExactBytes reply(text, true);

  const GateRecord before = gate;
  const int32_t result = zyltorm::convert::StoreData(gate, reply.data(), static_cast<uint32_t>(reply.size()), mode);

  Require(result == ZYL_OK || result == ZYL_FAILED, "StoreData answers 0 or 1");
  Require(std::memcmp(&gate, &before, sizeof gate) == 0, "StoreData never writes the gate record");
  Require(result == ZYL_OK || !log.lines().empty(), "a rejection is logged");
  Require(cells.GuardsIntact(), "nothing is stored outside the host's cells");
  const bool composite = ZYL_IS_COMPOSITE(gate.gateAddress) || mode == StoreMode::kWholeBlock;
  const size_t stored = mode == StoreMode::kWholeBlock ? ZYL_COMP_SIZE(gate.gateAddress) : 1;
  Require(cells.UnchangedFrom(stored), "no cell beyond the block's, or beyond the member's one");
  if (!composite) CheckSingle(gate, text, channel != 0x20 ? 3 : 2, cells, result);
  return 0;
}
