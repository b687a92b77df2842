// SingleRead and BlockRead: poll, reply, EOT.
#include "convert/reply_storage.h"
#include "gate/gate_address.h"
#include "link/frame.h"
#include "link/messages.h"
#include "link/transaction_steps.h"
#include "link/transactions.h"
#include "serial/port.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::link {
namespace {

// EOT, group, group, unit, unit, [channel], mnemonic, mnemonic, ENQ.
uint32_t BuildPoll(const GateRecord &gate, uint8_t *tx) {
  uint32_t n = PutAddress(gate, tx);
  n += PutChannelAndMnemonic(gate.gateAddress, tx + n);
  tx[n++] = ENQ;
  return n;
}

int32_t DoRead(DeviceContext &context, GateRecord &gate, convert::StoreMode mode, const char *step) {
  const uint32_t port = context.portHandle;
  if (port == 0) return ZYL_FAILED;
  if (CheckGate(gate, step) != ZYL_OK) return ZYL_FAILED;
  if (convert::CheckCells(gate, mode, step) != ZYL_OK) return ZYL_FAILED;

  int32_t result = ZYL_COMM_ERROR;
  for (int tryNumber = 1; tryNumber <= kTries; ++tryNumber) {
    PrepareTry(port, tryNumber);
    const uint32_t pollLength = BuildPoll(gate, context.txBuffer);
    if (SendFrame(context.txBuffer, pollLength, port) != ZYL_OK) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kReadErrorSending, tryNumber, QuotedAddress(gate.addressString).c_str());
      result = ZYL_COMM_ERROR;
      continue;
    }
    uint32_t count = 0;
    const int32_t received = Receive(context.rxBuffer, &count, port);
    if (received == kReplyRefused || (received == kReplyComplete && count == 0)) {
      // The instrument declined. A complete reply without text stores nothing,
      // so it is a failure too: the host must not take its old cell for a
      // fresh value, nor a read-modify-write write it back.
      err(HOSTLOG_LEVEL_NORMAL, msg::kReadIllegalMnemonic, QuotedAddress(gate.addressString).c_str());
      return ZYL_FAILED;
    }
    if (received != kReplyComplete) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kReadErrorReceiving, tryNumber, QuotedAddress(gate.addressString).c_str());
      result = ZYL_COMM_ERROR;
      continue;
    }
    result = convert::StoreData(gate, context.rxBuffer, count, mode);
    if (result == ZYL_OK) {
      SendByte(port, EOT);  // a lost EOT does not undo the value read
      return ZYL_OK;
    }
  }
  return result;
}

}  // namespace

int32_t SingleRead(DeviceContext &context, GateRecord &gate) {
  const int32_t result = DoRead(context, gate, convert::StoreMode::kSingleGate, "SingleRead");
  if (result != ZYL_OK) err(HOSTLOG_LEVEL_NORMAL, msg::kSingleReadRetVal, result);
  return result;
}

int32_t BlockRead(DeviceContext &context, GateRecord &gate) {
  if (!ZYL_IS_COMPOSITE(gate.gateAddress)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kBlockReadNotComposite, QuotedAddress(gate.addressString).c_str());
    return ZYL_FAILED;
  }
  const int32_t result = DoRead(context, gate, convert::StoreMode::kWholeBlock, "BlockRead");
  if (result != ZYL_OK) err(HOSTLOG_LEVEL_NORMAL, msg::kBlockReadRetVal, result);
  return result;
}

}  // namespace zyltorm::link
