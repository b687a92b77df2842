// The driver on real lines, next to what the line allows:
//   - pty round trips: one SingleRead through libzyltorm.so against a
//     responder on a pseudo-terminal, beside the same bytes exchanged by a
//     plain read/write loop (one byte per read, and in bulk) and beside an RTU
//     read of two registers by libmodbus, each on its own pty of the same
//     kind, all answered by one responder thread; the whole table twice, as
//     the figures move from run to run;
//   - the cost of a failure: a read against a silent instrument.
// Time per transaction is measured around each one; median and p99 go out as
// counters (microseconds), beside the heap allocations per transaction.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exchanges.h"
#include "line_bench.h"
#include "pty_support.h"
#include "turns.h"

namespace zylbench {
namespace {

using Clock = std::chrono::steady_clock;

// Modbus RTU: read two holding registers from address 0 of slave 1.
uint16_t Crc16(const uint8_t *bytes, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}
std::vector<uint8_t> RtuResponse() {
  std::vector<uint8_t> response{0x01, 0x03, 0x04, 0x00, 0x7B, 0x00, 0x04};
  const uint16_t crc = Crc16(response.data(), response.size());
  response.push_back(static_cast<uint8_t>(crc & 0xFF));
  response.push_back(static_cast<uint8_t>(crc >> 8));
  return response;
}
constexpr size_t kRtuRequestSize = 8;

class ModbusExchange : public Exchange {
 public:
  explicit ModbusExchange(const Pty &pty) {
    context_ = modbus_new_rtu(pty.path().c_str(), 9600, 'N', 8, 1);
    if (context_ == nullptr || modbus_set_slave(context_, 1) != 0 || modbus_connect(context_) != 0) {
      throw std::runtime_error("libmodbus cannot open " + pty.path());
    }
  }
  ~ModbusExchange() override {
    modbus_close(context_);
    modbus_free(context_);
  }
  bool Once() override { return modbus_read_registers(context_, 0, 2, registers_) == 2; }

 private:
  modbus_t *context_ = nullptr;
  uint16_t registers_[2] = {};
};

constexpr int kWarmUp = 200;
constexpr int kBatch = 50;

enum class Kind { kRawBytewise, kRawBulk, kLibmodbus, kDriver };

Responder::Rule RuleOf(Kind kind) {
  Responder::Rule rule;
  if (kind == Kind::kLibmodbus) {
    rule.requestSize = kRtuRequestSize;
    rule.answer = RtuResponse();
  } else {
    rule.endByte = kEnq;
    rule.answer = FloatReply();
  }
  return rule;
}

// One client on its own pty.
struct Lane {
  Lane(const char *laneName, Kind laneKind) : name(laneName), kind(laneKind) {
    switch (kind) {
      case Kind::kRawBytewise: exchange = std::make_unique<RawExchange>(pty.path(), false); break;
      case Kind::kRawBulk: exchange = std::make_unique<RawExchange>(pty.path(), true); break;
      case Kind::kLibmodbus: exchange = std::make_unique<ModbusExchange>(pty); break;
      case Kind::kDriver: exchange = std::make_unique<DriverExchange>(pty.path()); break;
    }
  }

  const char *name;
  Kind kind;
  Pty pty;
  std::unique_ptr<Exchange> exchange;
};

// The four kinds side by side, in turns, against one responder thread; one
// iteration is one cycle.
void BM_PtyRoundTrips(benchmark::State &state) {
  Lane lanes[] = {{"raw_bytewise", Kind::kRawBytewise},
                  {"raw_bulk", Kind::kRawBulk},
                  {"libmodbus", Kind::kLibmodbus},
                  {"driver", Kind::kDriver}};
  std::vector<std::pair<const Pty *, Responder::Rule>> served;
  std::vector<Contender> contenders;
  for (const Lane &lane : lanes) {
    served.emplace_back(&lane.pty, RuleOf(lane.kind));
    contenders.emplace_back(lane.name, lane.exchange.get());
  }
  const Responder responder(std::move(served));
  RunInTurns(state, contenders, kWarmUp, kBatch);
}

// A read against an instrument that never answers, with a 100 ms read
// time-out: four polls, four waits, three pauses of 200 ms. Its floor is
// counted out as a counter beside the time.
void BM_SilentInstrument(benchmark::State &state) {
  Pty pty;  // nobody answers on the master
  HostLine line(pty.path(), 10);
  std::vector<double> samples;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const int32_t result = line.SingleRead();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result != ZYL_COMM_ERROR) {
      state.SkipWithError("the silent read did not fail as a communication error");
      break;
    }
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
    // The polls pile up on the master; drop them between reads.
    tcflush(pty.master(), TCIFLUSH);
  }
  constexpr double kFloorMs = 4 * 100.0 + 3 * 200.0;
  state.counters["floor_ms"] = kFloorMs;
  state.counters["p50_ms"] = Percentile(samples, 0.50);
  state.counters["max_ms"] = samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
}

}  // namespace

void RegisterPtyRoundTrips(int rounds, int cycles) {
  for (int round = 1; round <= rounds; ++round) {
    const std::string name = "pty/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(name.c_str(), BM_PtyRoundTrips)
        ->Iterations(cycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void RegisterFailureCost(int reads) {
  benchmark::RegisterBenchmark("failure/silent_instrument", BM_SilentInstrument)
      ->Iterations(reads)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zylbench
