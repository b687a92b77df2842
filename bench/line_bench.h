// The benchmarks of the driver on lines, registered in the order they run.
#pragma once

namespace zylbench {

void RegisterPtyRoundTrips(int rounds, int cycles);
void RegisterFailureCost(int reads);
// Wire-paced throughput (cycles of turns) and scaling (seconds per count of
// lines) against the simulator.
void RegisterPacedLines(int cycles, double seconds);

}  // namespace zylbench
