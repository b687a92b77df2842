// The driver against zylsim --baud-pace, which takes and sends each byte at
// the time it would cross a real line of 9600 7E1 (10 bits a character):
//   - one line: transactions per second of a float read, next to the limit
//     the line sets from the bytes the simulator counted on it (poll, reply,
//     EOT), and next to a plain read/write loop taking turns with the driver
//     on the same line (the gap between that loop and the limit is the
//     simulator's and the pty's, not the driver's);
//   - 1, 2, 4 and 8 lines at once, one DeviceContext, one simulator and one
//     host thread per line, as a host with several lines runs them: total
//     transactions per second (the report sets it against lines x one line).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "exchanges.h"
#include "line_bench.h"
#include "terminal_server.h"
#include "turns.h"
#include "zylsim_fixture.h"

namespace zylbench {
namespace {

using Clock = std::chrono::steady_clock;

// One instrument with the float the benchmarks read: "PV123.4".
constexpr char kPlant[] = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [
  {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4, "writable": false}]}]})";
constexpr double kCharactersPerSecond = 9600.0 / 10.0;
constexpr int kWarmUp = 5;
constexpr int kBatch = 25;

struct Counts {
  uint64_t polls;
  uint64_t bytes;  // both ways
};

Counts CountsOf(zyltest::Zylsim &sim) {
  const nlohmann::json counters = sim.Dump().at("counters");
  return {counters.at("polls").get<uint64_t>(),
          counters.at("bytes_in").get<uint64_t>() + counters.at("bytes_out").get<uint64_t>()};
}

// The driver and a plain bulk loop in turns on one paced line. The loop
// opens the line first: the driver's exclusive open would keep it out.
void BM_PacedLine(benchmark::State &state) {
  zyltest::Zylsim sim(kPlant, {"--baud-pace"});
  RawExchange raw(sim.device(), true);
  DriverExchange driver(sim.device());
  std::vector<Contender> contenders{{"driver", &driver}, {"raw_bulk", &raw}};
  const Counts before = CountsOf(sim);
  RunInTurns(state, contenders, kWarmUp, kBatch);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last EOT reaches the simulator
  const Counts after = CountsOf(sim);
  const double bytesPerTransaction =
      static_cast<double>(after.bytes - before.bytes) / static_cast<double>(after.polls - before.polls);
  state.counters["wire_bytes_per_tx"] = bytesPerTransaction;
  state.counters["wire_limit_tx_per_s"] = kCharactersPerSecond / bytesPerTransaction;
}

// The same paced line opened directly and through a terminal server on
// loopback, raw and telnet, in turns: what the relay costs a line. Each has
// a simulator of its own (the server holds its device while connected), and
// each is set against the limit of the bytes its simulator counted.
void BM_PacedTerminalServer(benchmark::State &state) {
  zyltest::Zylsim directSim(kPlant, {"--baud-pace"}), rawSim(kPlant, {"--baud-pace"}),
      telnetSim(kPlant, {"--baud-pace"});
  TerminalServer rawServer(rawSim.device(), false), telnetServer(telnetSim.device(), true);
  DriverExchange direct(directSim.device()), raw(rawServer.Name(false)), telnet(telnetServer.Name(true));
  std::vector<Contender> contenders{{"direct", &direct}, {"tcp", &raw}, {"rfc2217", &telnet}};
  zyltest::Zylsim *sims[] = {&directSim, &rawSim, &telnetSim};
  Counts before[3];
  for (int i = 0; i < 3; ++i) before[i] = CountsOf(*sims[i]);
  RunInTurns(state, contenders, kWarmUp, kBatch);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) {
    const Counts after = CountsOf(*sims[i]);
    const double bytesPerTransaction =
        static_cast<double>(after.bytes - before[i].bytes) / static_cast<double>(after.polls - before[i].polls);
    const std::string &name = contenders[static_cast<size_t>(i)].name;
    state.counters[name + "_efficiency"] =
        state.counters[name + "_tx_per_s"] * bytesPerTransaction / kCharactersPerSecond;
  }
}

// Reads until the deadline: the transactions done and the time they took.
struct Run {
  uint64_t transactions = 0;
  double seconds = 0;
  bool failed = false;
};

Run ReadUntil(Exchange &exchange, Clock::time_point start, Clock::time_point deadline) {
  Run run;
  std::this_thread::sleep_until(start);
  Clock::time_point last = start;
  while (last < deadline) {
    if (!exchange.Once()) {
      run.failed = true;
      break;
    }
    last = Clock::now();
    ++run.transactions;
  }
  run.seconds = std::chrono::duration<double>(last - start).count();
  return run;
}

struct PacedLine {
  PacedLine() : sim(kPlant, {"--baud-pace"}), driver(sim.device()) {}
  zyltest::Zylsim sim;
  DriverExchange driver;
};

void BM_PacedLines(benchmark::State &state, int lines, double seconds) {
  std::vector<std::unique_ptr<PacedLine>> paced;
  for (int i = 0; i < lines; ++i) paced.push_back(std::make_unique<PacedLine>());
  for (auto &line : paced) {
    for (int i = 0; i < kWarmUp; ++i) {
      if (!line->driver.Once()) {
        state.SkipWithError("a warm-up read failed");
        return;
      }
    }
  }
  for (auto _ : state) {
    // Every thread starts at the same moment and stops at the same deadline.
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<Run> runs(paced.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paced.size(); ++i) {
      threads.emplace_back([&, i] { runs[i] = ReadUntil(paced[i]->driver, start, deadline); });
    }
    for (std::thread &thread : threads) thread.join();
    double total = 0;
    double longest = 0;
    for (const Run &run : runs) {
      if (run.failed || run.transactions == 0) {
        state.SkipWithError("a paced read failed");
        return;
      }
      total += static_cast<double>(run.transactions) / run.seconds;
      longest = std::max(longest, run.seconds);
    }
    state.SetIterationTime(longest);
    state.counters["tx_per_s"] = total;
    state.counters["tx_per_s_per_line"] = total / lines;
  }
}

}  // namespace

void RegisterPacedLines(int cycles, double seconds) {
  benchmark::RegisterBenchmark("paced/line", BM_PacedLine)
      ->Iterations(cycles)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  if (HaveTerminalServer())
    benchmark::RegisterBenchmark("paced/terminal_server", BM_PacedTerminalServer)
        ->Iterations(cycles)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  for (int lines : {1, 2, 4, 8}) {
    const std::string name = "paced/lines:" + std::to_string(lines);
    benchmark::RegisterBenchmark(name.c_str(), BM_PacedLines, lines, seconds)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace zylbench
