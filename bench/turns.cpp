/*
 * Runs several exchange clients side by side and turns their timings into benchmark counters.
 * RunInTurns first runs each contender's warm-up transactions untimed and reserves its sample
 * vector. Each benchmark iteration then runs one batch per contender, starting at a contender that
 * moves on by one every cycle. RunBatch times every Once call, adds it to the contender's samples,
 * its seconds and the cycle's total, and counts allocations over the whole batch. The contenders
 * keep this state across iterations, and Percentile and the totals become counters once the loop
 * ends; a failed transaction skips the benchmark with an error and returns.
 */
#include "turns.h"

#include <algorithm>
#include <chrono>

#include "alloc_counter.h"

namespace zylbench {
namespace {

using Clock = std::chrono::steady_clock;

// Times `count` transactions; false when one failed.
bool RunBatch(Contender &contender, int count, double *cycleSeconds) {
  // The count spans the whole batch, clock reads and push_back included; the reservation made in
  // RunInTurns keeps push_back from adding to it.
  const uint64_t before = AllocationCount();
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    const bool ok = contender.exchange->Once();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed transaction returns before its time is stored, and that batch's allocations are
    // then never added.
    if (!ok) return false;
    // Stored in microseconds: a took of 0.000250 s becomes 250.
    contender.samples.push_back(took * 1e6);
    contender.seconds += took;
    *cycleSeconds += took;
  }
  contender.allocations += AllocationCount() - before;
  return true;
}

}  // namespace

// Taken by value because nth_element reorders the vector; the contender's own samples stay as they
// are.
double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  // at is fraction times size, rounded down, then capped at the last index: with 200 samples, 0.99
  // gives 198, and a fraction of 1.0 gives 200, capped to 199.
  const size_t at =
      std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

void RunInTurns(benchmark::State &state, std::vector<Contender> &contenders, int warmUp, int batch) {
  for (Contender &contender : contenders) {
    for (int i = 0; i < warmUp; ++i) {
      if (!contender.exchange->Once()) {
        state.SkipWithError(("a warm-up transaction failed: " + contender.name).c_str());
        return;
      }
    }
    // Reserved before timing: the samples must not allocate inside a batch.
    contender.samples.reserve(static_cast<size_t>(state.max_iterations) * static_cast<size_t>(batch));
  }
  // With three contenders, cycle 0 runs A B C, cycle 1 runs B C A, and cycle 2 runs C A B.
  size_t cycle = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender &contender = contenders[(cycle + k) % contenders.size()];
      if (!RunBatch(contender, batch, &seconds)) {
        state.SkipWithError(("a transaction failed: " + contender.name).c_str());
        return;
      }
    }
    state.SetIterationTime(seconds);
    ++cycle;
  }
  for (const Contender &contender : contenders) {
    const double count = static_cast<double>(contender.samples.size());
    state.counters[contender.name + "_p50_us"] = Percentile(contender.samples, 0.50);
    state.counters[contender.name + "_p99_us"] = Percentile(contender.samples, 0.99);
    // Counts timed transactions only, so the warm-up ones affect neither the count nor the
    // seconds.
    state.counters[contender.name + "_tx_per_s"] = count / contender.seconds;
    state.counters[contender.name + "_allocs_per_op"] = static_cast<double>(contender.allocations) / count;
  }
}

}  // namespace zylbench
