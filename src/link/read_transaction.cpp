// SingleRead and BlockRead: poll, reply, EOT.
#include "address/gate_address.h"
#include "convert/reply_storage.h"
#include "link/frame.h"
#include "link/messages.h"
#include "link/transaction_steps.h"
#include "link/transactions.h"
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

// One try: the poll, the reply, its storage. A reply that fails to store is
// worth another try: the next reply may be a good one.
TryEnd PollOnce(DeviceContext &context, GateRecord &gate, convert::StoreMode mode, uint32_t pollLength,
                int tryNumber) {
  const uint32_t port = context.portHandle;
  if (SendFrame(context.txBuffer, pollLength, port) != Transfer::kDone) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kReadErrorSending, tryNumber, QuotedAddress(gate.addressString).c_str());
    return TryEnd::Retry(ZYL_COMM_ERROR);
  }
  uint32_t count = 0;
  const Reply reply = Receive(context.rxBuffer, &count, port);
  if (reply == Reply::kRefused || (reply == Reply::kComplete && count == 0)) {
    // The instrument declined. A complete reply without text stores nothing,
    // so it is a failure too: the host must not take its old cell for a
    // fresh value, nor a read-modify-write write it back.
    err(HOSTLOG_LEVEL_NORMAL, msg::kReadIllegalMnemonic, QuotedAddress(gate.addressString).c_str());
    return TryEnd::GiveUp(ZYL_FAILED);
  }
  if (reply != Reply::kComplete) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kReadErrorReceiving, tryNumber, QuotedAddress(gate.addressString).c_str());
    return TryEnd::Retry(ZYL_COMM_ERROR);
  }
  const int32_t stored = convert::StoreData(gate, context.rxBuffer, count, mode);
  return stored == ZYL_OK ? TryEnd::Done() : TryEnd::Retry(stored);
}

int32_t DoRead(DeviceContext &context, GateRecord &gate, convert::StoreMode mode, const char *step) {
  if (context.portHandle == 0) return ZYL_FAILED;
  if (CheckAddressAndCell(gate, step) != ZYL_OK) return ZYL_FAILED;
  if (convert::CheckCells(gate, mode, step) != ZYL_OK) return ZYL_FAILED;
  const uint32_t pollLength = BuildPoll(gate, context.txBuffer);
  return RunTries(context.portHandle,
                  [&](int tryNumber) { return PollOnce(context, gate, mode, pollLength, tryNumber); });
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
