#include "convert/reply_storage.h"

#include <cstring>

#include "convert/cell_layout.h"
#include "convert/field_formats.h"
#include "convert/field_support.h"
#include "convert/messages.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::convert {
namespace {

constexpr uint8_t RS = 0x1E;
constexpr uint8_t US = 0x1F;
// Every field of a composite block is shorter than this, its separator not counted.
constexpr uint32_t kFieldLimit = 20;

// The steps that name themselves in their messages. The numeric fields of a
// block are refused with PutData's texts, as a single gate's are.
constexpr const char kStoreStep[] = "StoreData";
constexpr const char kBlockPutStep[] = "PutBlockData";
constexpr const char kNumericPutStep[] = "PutData";

// The host hands over at least one cell, whatever elementCount says.
uint32_t CellsHandedOver(const GateRecord &gate) {
  return gate.elementCount < 1 ? 1u : static_cast<uint32_t>(gate.elementCount);
}

int32_t RefuseGate(const char *message, const char *step, const GateRecord &gate) {
  err(HOSTLOG_LEVEL_NORMAL, message, step, QuotedAddress(gate.addressString).c_str());
  return ZYL_FAILED;
}

char (&StringCell(const GateRecord &gate, uint32_t index))[ZYL_STRING_CELL_SIZE] {
  return static_cast<char (*)[ZYL_STRING_CELL_SIZE]>(gate.valuePtr)[index];
}

// The value of one composite field, decoded before it goes to its cell.
struct FieldValue {
  uint32_t word = 0;
  char text[ZYL_STRING_CELL_SIZE] = {};
};

// Whether a composite block of this format letter has field texts at all.
bool HasCompositeText(uint8_t letter) { return IsHexLetter(letter) || IsFloatLetter(letter) || letter == 'S'; }

// Decodes one non-empty composite field of a letter that has a composite text.
FieldResult DecodeField(uint8_t letter, const uint8_t *field, uint32_t length, FieldValue &value) {
  if (IsHexLetter(letter)) return GetHexField(field, length, &value.word);
  if (IsFloatLetter(letter)) return GetFloatField(letter, field, length, &value.word);
  return GetStringField(field, length, value.text);
}

void StoreField(const GateRecord &gate, uint32_t cell, const FieldValue &value) {
  if (LetterOf(gate) == 'S') {
    std::memcpy(StringCell(gate, cell), value.text, ZYL_STRING_CELL_SIZE);
  } else {
    StoreCellWord(gate, cell, value.word);
  }
}

// One value: the decoder by memType, then the bit and the half-word layout of
// the host's cell.
int32_t StoreSingle(const GateRecord &gate, const uint8_t *field, uint32_t length) {
  if (gate.memType == ZYL_MEM_STRING) {
    return ReportField(GetStringField(field, length, StringCell(gate, 0)), kStoreStep, gate);
  }
  uint32_t word = 0;
  const FieldResult result = gate.memType == ZYL_MEM_FLOAT ? GetFloatField(LetterOf(gate), field, length, &word)
                                                           : GetHexField(field, length, &word);
  // A word that was not decoded must not reach the cell, not even as a bit or
  // with its halves exchanged: the host keeps its last good value.
  if (result != FieldResult::kOk) return ReportField(result, kStoreStep, gate);
  const int32_t bit = gate.gateAddress.bitNumber;
  if (bit != -1) word = (word >> bit) & 1u;
  StoreCellWord(gate, 0, InCellLayout(gate.memType, word));
  return ZYL_OK;
}

// A composite block: RS, then compSize fields separated by US, the last one
// running to the end of the data. A member read (kSingleGate) stores its own
// field in its one cell and reports that field's result; a block read stores
// field i in cell i and fails if any field failed. A field that fails to
// decode leaves its cell as it was (the host keeps the last good value).
int32_t StoreComposite(const GateRecord &gate, const uint8_t *text, uint32_t length, StoreMode mode) {
  if (length < 1 || text[0] != RS) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kNoRsAtBegin);
    return ZYL_FAILED;
  }
  const uint32_t size = ZYL_COMP_SIZE(gate.gateAddress);
  const uint32_t offset = ZYL_COMP_OFFSET(gate.gateAddress);
  const uint8_t letter = LetterOf(gate);
  const bool block = mode == StoreMode::kWholeBlock;
  const uint8_t *const end = text + length;
  const uint8_t *field = text + 1;
  int32_t result = ZYL_OK;
  for (uint32_t i = 0; i < size; ++i) {
    const bool last = i + 1 == size;
    const size_t rest = static_cast<size_t>(end - field);  // field never passes end
    const uint8_t *stop = last ? end : static_cast<const uint8_t *>(std::memchr(field, US, rest));
    if (stop == nullptr || static_cast<uint32_t>(stop - field) >= kFieldLimit) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kCompBlockError);
      return ZYL_FAILED;
    }
    const uint32_t fieldLength = static_cast<uint32_t>(stop - field);
    FieldValue value;  // an empty field stands for 0, or an empty text
    int32_t fieldResult = ZYL_OK;
    if (fieldLength > 0) {
      if (!HasCompositeText(letter)) {
        err(HOSTLOG_LEVEL_NORMAL, msg::kCompReadFormat);
        return ZYL_FAILED;
      }
      // Every field's refusal is logged, also a neighbour's that is not stored.
      fieldResult = ReportField(DecodeField(letter, field, fieldLength, value), kStoreStep, gate);
    }
    if (block || i == offset) {
      if (fieldResult == ZYL_OK) StoreField(gate, block ? i : 0, value);
      if (fieldResult != ZYL_OK) result = ZYL_FAILED;
    }
    field = last ? end : stop + 1;
  }
  return result;
}

// The text of a composite member's own field, chosen by memType.
int32_t PutMemberText(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
  const char *step = gate.memType == ZYL_MEM_STRING ? kBlockPutStep : kNumericPutStep;
  return ReportField(PutValueText(gate, value, out, capacity, length), step, gate);
}

// The text of field i of a whole block, from cell i, chosen by format letter.
int32_t PutCellText(const GateRecord &gate, uint32_t i, uint8_t *out, uint32_t capacity, uint32_t *length) {
  const uint8_t letter = LetterOf(gate);
  if (!IsHexLetter(letter) && !IsFloatLetter(letter)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kCompWriteFormat);
    return ZYL_FAILED;
  }
  const uint32_t word = LoadCellWord(gate, i);
  const FieldResult result = IsHexLetter(letter) ? PutHexField(letter, word, out, capacity, length)
                                                 : PutFloatField(letter, word, out, capacity, length);
  return ReportField(result, kNumericPutStep, gate);
}

}  // namespace

// The words and cells of the gate, before anything is stored or sent: no
// cell beyond those handed over, no 81-byte text into a 4-byte cell, no bit
// number that cannot be shifted by.
int32_t CheckCells(const GateRecord &gate, StoreMode mode, const char *step) {
  if (gate.valuePtr == nullptr) return RefuseGate(msg::kNoValueCells, step, gate);
  const int32_t bit = gate.gateAddress.bitNumber;
  if (bit < -1 || bit > 31) return RefuseGate(msg::kBitNumberOutOfRange, step, gate);
  const GateAddress &ga = gate.gateAddress;
  if (mode == StoreMode::kWholeBlock) {
    if (ZYL_COMP_SIZE(ga) > CellsHandedOver(gate)) return RefuseGate(msg::kTooFewCells, step, gate);
    if (ZYL_COMP_SIZE(ga) == 0) return ZYL_OK;
  } else {
    if (!ZYL_IS_COMPOSITE(ga)) return ZYL_OK;
    // A member outside its block has no field in any reply; reading it would
    // report success with nothing stored, writing it would send no value.
    if (ZYL_COMP_OFFSET(ga) >= ZYL_COMP_SIZE(ga)) return RefuseGate(msg::kOffsetOutsideBlock, step, gate);
  }
  const bool stringData = LetterOf(gate) == 'S';
  const bool stringCells = gate.memType == ZYL_MEM_STRING;
  if (stringData && !stringCells) return RefuseGate(msg::kStringFieldNotString, step, gate);
  if (!stringData && stringCells) return RefuseGate(msg::kNumericFieldOnString, step, gate);
  return ZYL_OK;
}

int32_t StoreData(const GateRecord &gate, uint8_t *data, uint32_t length, StoreMode mode) {
  if (CheckCells(gate, mode, kStoreStep) != ZYL_OK) return ZYL_FAILED;
  const GateAddress &ga = gate.gateAddress;
  uint32_t position = 0;
  const uint8_t channel = ZYL_CHANNEL(ga);
  if (channel != kNoChannel) {
    if (length < 1 || data[0] != channel) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kWrongChannel);
      return ZYL_FAILED;
    }
    position = 1;
  }
  if (length < position + 2 || data[position] != ZYL_MNEMONIC1(ga) || data[position + 1] != ZYL_MNEMONIC2(ga)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kWrongMnemonic);
    return ZYL_FAILED;
  }
  position += 2;
  if (mode == StoreMode::kSingleGate && !ZYL_IS_COMPOSITE(ga)) {
    return StoreSingle(gate, data + position, length - position);
  }
  return StoreComposite(gate, data + position, length - position, mode);
}

int32_t PutBlockData(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
  if (capacity > 0) out[0] = '\0';
  // Below two cells the host writes one member, from the value word.
  const bool member = gate.elementCount < 2;
  if (CheckCells(gate, member ? StoreMode::kSingleGate : StoreMode::kWholeBlock, kBlockPutStep) != ZYL_OK) {
    return ZYL_FAILED;
  }
  const uint32_t size = ZYL_COMP_SIZE(gate.gateAddress);
  const uint32_t offset = ZYL_COMP_OFFSET(gate.gateAddress);
  uint32_t position = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (capacity - position < 2) return ReportField(FieldResult::kTextTooLong, kBlockPutStep, gate);
    out[position++] = i == 0 ? RS : US;
    out[position] = '\0';
    uint32_t fieldLength = 0;
    int32_t result = ZYL_OK;
    if (!member) {
      result = PutCellText(gate, i, out + position, capacity - position, &fieldLength);
    } else if (i == offset) {
      result = PutMemberText(gate, value, out + position, capacity - position, &fieldLength);
    }
    if (result != ZYL_OK) return result;
    position += fieldLength;
  }
  *length = position;
  return ZYL_OK;
}

}  // namespace zyltorm::convert
