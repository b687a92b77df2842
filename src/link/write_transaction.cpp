// SingleWrite and BlockWrite: write message, ACK, EOT; a bit gate by
// read-modify-write of the instrument's whole word.
#include <cstring>

#include "address/gate_address.h"
#include "convert/field_formats.h"
#include "convert/reply_storage.h"
#include "link/frame.h"
#include "link/messages.h"
#include "link/transaction_steps.h"
#include "link/transactions.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::link {
namespace {

enum class WriteKind { kSingle, kBlock };

uint32_t CellWord(const GateRecord &gate) {
  uint32_t word;
  std::memcpy(&word, gate.valuePtr, sizeof word);
  return word;
}

void SetCellWord(GateRecord &gate, uint32_t word) { std::memcpy(gate.valuePtr, &word, sizeof word); }

uint32_t ExchangeHalves(uint32_t word) { return (word << 16) | (word >> 16); }

// The word the encoder gets for a plain SingleWrite. 16-bit and DIGITAL gates
// keep their value in the upper half of the cell. A composite member's cell is
// stored as decoded by a read, so it goes to the encoder as it is: exchanging
// its halves would write a value read as 2 back as 0x20000.
uint32_t PlainValueWord(const GateRecord &gate) {
  const uint32_t cell = CellWord(gate);
  const int32_t type = gate.memType;
  const bool upperHalf = type != ZYL_MEM_FLOAT && type != ZYL_MEM_INT32 && type != ZYL_MEM_INT32_ALT;
  return upperHalf && !ZYL_IS_COMPOSITE(gate.gateAddress) ? ExchangeHalves(cell) : cell;
}

// Fetches the instrument's whole word with a read and sets or clears the bit
// in it. bitNumber, memType and the cell are the host's again on every path.
int32_t ReadModifyWrite(DeviceContext &context, GateRecord &gate, uint32_t *word) {
  const uint32_t value = CellWord(gate);
  const int32_t bitNumber = gate.gateAddress.bitNumber;
  const int32_t memType = gate.memType;
  gate.gateAddress.bitNumber = -1;
  gate.memType = ZYL_MEM_INT32_ALT;  // the whole word, no bit extraction, no exchange
  const int32_t read = SingleRead(context, gate);
  const uint32_t instrumentWord = CellWord(gate);
  gate.gateAddress.bitNumber = bitNumber;
  gate.memType = memType;
  SetCellWord(gate, value);
  if (read != ZYL_OK) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kWriteReadModifyFailed, QuotedAddress(gate.addressString).c_str());
    return read;
  }
  const uint32_t mask = 1u << bitNumber;
  *word = value != 0 ? (instrumentWord | mask) : (instrumentWord & ~mask);
  return ZYL_OK;
}

// The value word for the encoder. A string gate's text is taken from its cell
// by the encoder. For a whole block the word stands for the gate's own field
// when the host hands over a single cell: cell 0, as a block read stores it.
int32_t ValueWord(DeviceContext &context, GateRecord &gate, WriteKind kind, uint32_t *word) {
  *word = 0;
  if (gate.memType == ZYL_MEM_STRING) return ZYL_OK;
  if (kind == WriteKind::kBlock) {
    *word = CellWord(gate);
    return ZYL_OK;
  }
  if (gate.gateAddress.bitNumber == -1) {
    *word = PlainValueWord(gate);
    return ZYL_OK;
  }
  if (gate.gateAddress.bitNumber < 0 || gate.gateAddress.bitNumber > 31) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kWriteIllegalBitNumber, "DoWrite", QuotedAddress(gate.addressString).c_str());
    return ZYL_FAILED;
  }
  return ReadModifyWrite(context, gate, word);
}

// A line of fewer than 8 data bits drops the high bits of each character,
// and the block check still holds on what is left: "caf\xE9" would be stored
// as "cafi", and 0x83 would arrive as an ETX that ends the frame early.
bool LineCarries(const DeviceContext &context, const uint8_t *text, uint32_t length) {
  const uint32_t dataBits = context.com.line.dataBits & 0xFFu;
  if (dataBits == 0 || dataBits >= 8) return true;
  for (uint32_t i = 0; i < length; ++i) {
    if ((text[i] >> dataBits) != 0) return false;
  }
  return true;
}

// Frames the message in txBuffer: EOT, address, STX, [channel], mnemonic,
// text, ETX, BCC. Returns the encoder's refusal, or 0 with the length.
int32_t BuildWriteMessage(DeviceContext &context, const GateRecord &gate, WriteKind kind, uint32_t value,
                          uint32_t *length) {
  uint8_t *tx = context.txBuffer;
  uint32_t n = PutAddress(gate, tx);
  tx[n++] = STX;
  const uint32_t checkedFrom = n;
  n += PutChannelAndMnemonic(gate.gateAddress, tx + n);

  const uint32_t capacity = ZYL_BUFFER_SIZE - n - 1;  // keeps room for ETX and BCC
  uint32_t textLength = 0;
  const bool block = kind == WriteKind::kBlock || ZYL_IS_COMPOSITE(gate.gateAddress);
  const int32_t encoded = block ? convert::PutBlockData(gate, value, tx + n, capacity, &textLength)
                                : convert::PutData(gate, value, tx + n, capacity, &textLength);
  if (encoded != ZYL_OK) return encoded;
  if (!LineCarries(context, tx + n, textLength)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kWriteBeyondDataBits, QuotedAddress(gate.addressString).c_str());
    return ZYL_FAILED;
  }
  n += textLength;
  tx[n++] = ETX;
  uint8_t bcc = 0;
  for (uint32_t i = checkedFrom; i < n; ++i) bcc ^= tx[i];
  tx[n++] = bcc;
  *length = n;
  return ZYL_OK;
}

// One try: the write message and the instrument's answer. Anything but ACK
// is worth another try, as is silence.
TryEnd WriteOnce(const DeviceContext &context, const GateRecord &gate, uint32_t length, int tryNumber) {
  const uint32_t port = context.portHandle;
  if (SendFrame(context.txBuffer, length, port) != Transfer::kDone) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kWriteErrorSending, tryNumber, QuotedAddress(gate.addressString).c_str());
    return TryEnd::Retry(ZYL_COMM_ERROR);
  }
  uint8_t answer = 0;
  if (ReceiveByte(port, &answer) != Transfer::kDone) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kWriteAckTimeout, tryNumber, QuotedAddress(gate.addressString).c_str());
    return TryEnd::Retry(ZYL_COMM_ERROR);
  }
  if (answer == ACK) return TryEnd::Done();
  err(HOSTLOG_LEVEL_NORMAL, msg::kWriteNotAck, static_cast<unsigned>(answer), tryNumber,
      QuotedAddress(gate.addressString).c_str());
  return TryEnd::Retry(ZYL_FAILED);
}

int32_t DoWrite(DeviceContext &context, GateRecord &gate, WriteKind kind, const char *step) {
  if (context.portHandle == 0) return ZYL_FAILED;
  if (CheckAddressAndCell(gate, step) != ZYL_OK) return ZYL_FAILED;
  if (kind == WriteKind::kBlock && convert::CheckCells(gate, convert::StoreMode::kWholeBlock, step) != ZYL_OK) {
    return ZYL_FAILED;
  }
  uint32_t value = 0;
  const int32_t valued = ValueWord(context, gate, kind, &value);
  if (valued != ZYL_OK) return valued;
  uint32_t length = 0;
  const int32_t built = BuildWriteMessage(context, gate, kind, value, &length);
  if (built != ZYL_OK) return built;
  return RunTries(context.portHandle, [&](int tryNumber) { return WriteOnce(context, gate, length, tryNumber); });
}

}  // namespace

int32_t SingleWrite(DeviceContext &context, GateRecord &gate) {
  const int32_t result = DoWrite(context, gate, WriteKind::kSingle, "SingleWrite");
  if (result != ZYL_OK) err(HOSTLOG_LEVEL_NORMAL, msg::kSingleWriteRetVal, result);
  return result;
}

int32_t BlockWrite(DeviceContext &context, GateRecord &gate) {
  const GateAddress &address = gate.gateAddress;
  int32_t result = ZYL_OK;
  if (!ZYL_IS_COMPOSITE(address) || ZYL_COMP_OFFSET(address) != 0) {
    // Refused, not sent: the block would be an empty text or the wrong cells.
    err(HOSTLOG_LEVEL_NORMAL, msg::kBlockWriteIllegalFirstGate, QuotedAddress(gate.addressString).c_str());
    result = ZYL_FAILED;
  }
  if (ZYL_FORMAT_LETTER(address) == 'S') {
    err(HOSTLOG_LEVEL_NORMAL, msg::kBlockWriteOnString, QuotedAddress(gate.addressString).c_str());
  }
  if (result == ZYL_OK) result = DoWrite(context, gate, WriteKind::kBlock, "BlockWrite");
  if (result != ZYL_OK) err(HOSTLOG_LEVEL_NORMAL, msg::kBlockWriteRetVal, result);
  return result;
}

}  // namespace zyltorm::link
