// Faults injected on purpose, one draw per exchange, reproducible from a seed.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace zylsim {

// What goes wrong with one answer. At most one of these per exchange; a delay may come on top.
enum class Fault {
  kNone,
  kSilence,   // no answer at all (a write is then not carried out)
  kBcc,       // a reply block with a wrong block check
  kStray,     // a stray byte before the answer
  kTruncate,  // a reply cut off part way
  kEotForPoll,  // EOT in place of the reply to a poll
  kNakForWrite, // NAK in place of the ACK to a write (the write is not carried out)
};
constexpr int kFaultKinds = 7;

const char *FaultName(Fault fault);

struct FaultRates {
  double rate[kFaultKinds] = {};  // by Fault; kNone unused
  double delay = 0.0;             // chance of a delay before the answer
  int delay_ms = 1000;

  // Sets one rate from "name=probability"; gives back an error text, or nothing when it is set.
  std::optional<std::string> Set(std::string_view assignment);
  // The exclusive faults together may not exceed certainty.
  double Sum() const;
  bool Any() const { return Sum() > 0 || delay > 0; }
};

struct FaultDraw {
  Fault fault = Fault::kNone;
  bool delay = false;
  uint64_t detail = 0;  // picks the block, the cut or the stray byte
};

class FaultInjector {
 public:
  FaultInjector(const FaultRates &rates, uint64_t seed) : rates_(rates), random_(seed) {}

  // Exactly three numbers are drawn per exchange, so the faults of a run depend only on the
  // seed and the order of the exchanges, never on their timing.
  FaultDraw Next();
  const FaultRates &rates() const { return rates_; }

 private:
  double Uniform() { return static_cast<double>(random_() >> 11) * 0x1p-53; }

  FaultRates rates_;
  std::mt19937_64 random_;
};

}  // namespace zylsim
