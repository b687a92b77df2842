/*
 * Reads fault rates from NAME=PROBABILITY assignments and draws one fault per exchange.
 * kFaultNames is indexed by Fault, so its order must follow the enum; FaultName and Set both rely
 * on that.
 */
#include "faults.h"

#include <cstdlib>
#include <string>

namespace zylsim {

namespace {

constexpr const char *kFaultNames[kFaultKinds] = {"none",     "silence", "bcc", "stray",
                                                  "truncate", "eot",     "nak"};

}  // namespace

const char *FaultName(Fault fault) { return kFaultNames[static_cast<int>(fault)]; }

std::optional<std::string> FaultRates::Set(std::string_view assignment) {
  size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return "expected NAME=PROBABILITY";
  std::string name(assignment.substr(0, equals));
  std::string number(assignment.substr(equals + 1));
  char *end = nullptr;
  double probability = std::strtod(number.c_str(), &end);
  // strtod must consume the whole text, so "0.5x" fails; the negated range test also rejects NaN.
  if (number.empty() || *end != '\0' || !(probability >= 0.0 && probability <= 1.0))
    return "probability '" + number + "' is not a number from 0 to 1";
  if (name == "delay") {
    delay = probability;
    return std::nullopt;
  }
  // Starting at 1 keeps "none" from being set.
  for (int kind = 1; kind < kFaultKinds; ++kind) {
    if (name == kFaultNames[kind]) {
      rate[kind] = probability;
      return std::nullopt;
    }
  }
  return "unknown fault '" + name + "' (silence, bcc, stray, truncate, eot, nak, delay)";
}

double FaultRates::Sum() const {
  double sum = 0.0;
  for (int kind = 1; kind < kFaultKinds; ++kind) sum += rate[kind];
  return sum;
}

FaultDraw FaultInjector::Next() {
  // All three draws happen on every call whatever the rates, which keeps the sequence tied to the
  // seed alone.
  double pick = Uniform();
  double delay = Uniform();
  FaultDraw draw;
  draw.detail = random_();
  double bound = 0.0;
  // Rates are stacked: silence 0.1 and bcc 0.2 give silence for a pick below 0.1, bcc from 0.1 up
  // to 0.3, and no fault above that.
  for (int kind = 1; kind < kFaultKinds; ++kind) {
    bound += rates_.rate[kind];
    if (pick < bound) {
      draw.fault = static_cast<Fault>(kind);
      break;
    }
  }
  // The delay is drawn independently, so it can come with any fault or none.
  draw.delay = delay < rates_.delay;
  return draw;
}

}  // namespace zylsim
