// Steps shared by the read and write transactions.
#pragma once

#include <cstdint>

#include "address/quoted_address.h"
#include "link/frame.h"
#include "zyltorm/driver_interface.h"

namespace zyltorm::link {

inline constexpr int kTries = 4;
inline constexpr uint32_t kPauseBetweenTriesMs = 200;

// What a transaction needs from the host's record before it touches the line:
// an address with its group and unit characters and a value cell. 0 fine,
// 1 refused (logged under `step`).
int32_t CheckAddressAndCell(const GateRecord &gate, const char *step);

// Before every try but the first: the pause, then the pending input discarded.
// Before the first: only the discard, so that a late answer left by an earlier
// transaction that gave up is never taken for this one (costs one query of
// the waiting bytes when there are none).
void PrepareTry(uint32_t port, int tryNumber);

// Writes EOT, group, group, unit, unit at `out`; returns the bytes written (5).
uint32_t PutAddress(const GateRecord &gate, uint8_t *out);

// How one try of a transaction ended: the exchange done, given up (the
// instrument declined: another try would be declined too), or worth another
// try, with the result it leaves if it was the last.
class TryEnd {
 public:
  static TryEnd Done() { return TryEnd(Kind::kDone, ZYL_OK); }
  static TryEnd GiveUp(int32_t result) { return TryEnd(Kind::kGiveUp, result); }
  static TryEnd Retry(int32_t result) { return TryEnd(Kind::kRetry, result); }

  bool done() const { return kind_ == Kind::kDone; }
  bool final() const { return kind_ != Kind::kRetry; }
  int32_t result() const { return result_; }

 private:
  enum class Kind { kDone, kGiveUp, kRetry };
  TryEnd(Kind kind, int32_t result) : kind_(kind), result_(result) {}
  Kind kind_;
  int32_t result_;
};

// The tries of a read or a write: up to kTries calls of `exchange(tryNumber)`,
// each prepared by PrepareTry; a done exchange is closed with EOT. Returns
// the result of the try that ended it.
template <typename Exchange>
int32_t RunTries(uint32_t port, Exchange exchange) {
  int32_t result = ZYL_COMM_ERROR;
  for (int tryNumber = 1; tryNumber <= kTries; ++tryNumber) {
    PrepareTry(port, tryNumber);
    const TryEnd end = exchange(tryNumber);
    result = end.result();
    if (end.done()) SendByte(port, EOT);  // a lost EOT does not undo what was done
    if (end.final()) break;
  }
  return result;
}

}  // namespace zyltorm::link
