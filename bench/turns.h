// Clients measured in turns: a batch of transactions of each, one after the
// other, the order rotating from cycle to cycle, so that whatever else the
// machine does meanwhile falls on all of them alike. This machine's figures
// move from minute to minute; side by side in turns they stay comparable.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exchanges.h"

namespace zylbench {

struct Contender {
  Contender(std::string contenderName, Exchange *contenderExchange)
      : name(std::move(contenderName)), exchange(contenderExchange) {}

  std::string name;
  Exchange *exchange;
  std::vector<double> samples;  // microseconds per transaction
  double seconds = 0;           // all its transactions together
  uint64_t allocations = 0;
};

// After `warmUp` untimed transactions of each, one benchmark iteration is one
// cycle of `batch` transactions of each. Sets the counters <name>_p50_us,
// <name>_p99_us, <name>_tx_per_s and <name>_allocs_per_op; the iteration time
// is the cycle's transaction time.
void RunInTurns(benchmark::State &state, std::vector<Contender> &contenders, int warmUp, int batch);

// The value below which the given fraction of the samples lie.
double Percentile(std::vector<double> samples, double fraction);

}  // namespace zylbench
