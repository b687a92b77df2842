// bench_line: the driver on pseudo-terminals and wire-paced simulated lines.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include "line_bench.h"

int main(int argc, char **argv) {
  // Timers to the microsecond, not the default 50 us late: the simulators
  // started from here inherit it, and a paced line should not be slower by
  // its own timer slack than the line it stands for.
  prctl(PR_SET_TIMERSLACK, 1UL);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zylbench::RegisterPtyRoundTrips(2, 100);
  zylbench::RegisterPacedLines(8, 4.0);
  zylbench::RegisterFailureCost(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
