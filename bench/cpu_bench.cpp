// CPU cost of the driver's operations with no system call in the way: every
// transaction runs through ZylMain against the scripted in-memory port, whose
// responder answers each poll with a fixed reply and each write with ACK.
// Reported per operation: time, and heap allocations (the goal is none).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "gate_records.h"
#include "link/frame.h"
#include "reply_frames.h"
#include "scripted_port.h"
#include "zyltorm/driver_interface.h"
#include "zyltorm/hostlog.h"

namespace {

using zyltorm::serial::ScriptedPort;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kEot = 0x04, kEnq = 0x05, kAck = 0x06;
constexpr char kRs = 0x1E, kUs = 0x1F;

// The ten fields of the composite gate, in the order of its cells.
std::string CompositeText() {
  std::string text = "PV";
  for (int i = 0; i < 10; ++i) {
    text += i == 0 ? kRs : kUs;
    text += std::to_string(100 + i) + ".5";
  }
  return text;
}

void SilentLog(int32_t, const char *, void *) {}

// One line: a DeviceContext on a scripted port that answers like an instrument.
class ScriptedLine {
 public:
  ScriptedLine() : context_(std::make_unique<DeviceContext>()) {
    context_->portHandle = port_.handle();
    context_->readTimeout = 100;
    port_.SetRecording(false);
    port_.SetResponder([this](ScriptedPort &port, const uint8_t *bytes, uint32_t count) {
      if (count == 1 && bytes[0] == kEot) return;  // the close of an exchange
      if (bytes[count - 1] == kEnq) {
        port.Queue(reply_.data(), reply_.size());
      } else {
        port.Queue({kAck});
      }
    });
  }

  void AnswerPollsWith(Bytes reply) { reply_ = std::move(reply); }

  // A gate as the host keeps it: parsed once, then handed over with its cells.
  GateRecord Gate(const char *address, int32_t memType, void *cells, int32_t elementCount = 1) {
    ParseRecord parse = zyltest::ParseRequest(address, memType, elementCount);
    const uint32_t parser = elementCount > 1 ? ZYL_OP_BLOCK_ADDRESS_PARSER : ZYL_OP_SINGLE_ADDRESS_PARSER;
    if (Call(parser, &parse) != ZYL_OK) throw std::runtime_error(std::string("address refused: ") + address);
    return zyltest::GateOf(parse, cells, elementCount);
  }

  int32_t Call(uint32_t operation, void *record) {
    ZylRequest request{context_.get(), operation, 0, 0, record};
    return ZylMain(&request);
  }

  ScriptedPort &port() { return port_; }
  DeviceContext &context() { return *context_; }

 private:
  ScriptedPort port_;
  std::unique_ptr<DeviceContext> context_;
  Bytes reply_;
};

void ReportAllocations(benchmark::State &state, uint64_t allocations) {
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// Runs one operation per iteration and reports the allocations it made.
template <typename Operation>
void Measure(benchmark::State &state, Operation operation) {
  if (operation() != ZYL_OK) {
    state.SkipWithError("the operation failed");
    return;
  }
  const uint64_t before = zylbench::AllocationCount();
  for (auto _ : state) {
    if (operation() != ZYL_OK) {
      state.SkipWithError("the operation failed");
      break;
    }
  }
  ReportAllocations(state, zylbench::AllocationCount() - before);
}

struct GateCase {
  const char *address;
  int32_t memType;
  std::string replyText;  // of a poll
  int32_t cells = 1;
};

// Cells big enough for any of the gates: ten words, or one string.
union Cells {
  uint32_t words[10];
  char text[ZYL_STRING_CELL_SIZE];
};

float kSetPoint = 123.4f;

void SetCells(Cells &cells, const GateCase &gate) {
  std::memset(&cells, 0, sizeof cells);
  if (gate.memType == ZYL_MEM_STRING) {
    std::strcpy(cells.text, "Furnace 3 zone A");
  } else if (gate.memType == ZYL_MEM_FLOAT) {
    for (uint32_t &word : cells.words) std::memcpy(&word, &kSetPoint, sizeof word);
  } else {
    cells.words[0] = 0x00D20000u;  // a 16-bit gate keeps its value in the upper half
  }
}

const GateCase kFloat{"01 PVF", ZYL_MEM_FLOAT, "PV123.4"};
const GateCase kHex{"01 SLX", ZYL_MEM_INT16, "SL>00D2"};
const GateCase kString{"01 TXS", ZYL_MEM_STRING, "TX'Furnace 3 zone A"};
const GateCase kCompositeMember{"01 PVF0010", ZYL_MEM_FLOAT, CompositeText()};
const GateCase kCompositeBlock{"01 PVF0010", ZYL_MEM_FLOAT, CompositeText(), 10};

void BM_Transaction(benchmark::State &state, const GateCase &gateCase, uint32_t operation) {
  ScriptedLine line;
  Cells cells;
  SetCells(cells, gateCase);
  line.AnswerPollsWith(zyltest::PlainBlock(gateCase.replyText));
  GateRecord gate = line.Gate(gateCase.address, gateCase.memType, &cells, gateCase.cells);
  Measure(state, [&] { return line.Call(operation, &gate); });
}

// The address parser on one address of each kind, as a host submits its gates.
void BM_AddressParser(benchmark::State &state) {
  ScriptedLine line;
  struct Address {
    const char *text;
    int32_t memType;
    uint32_t operation;
    int32_t blockSize;
  };
  static const Address kAddresses[] = {
      {"01 PVF", ZYL_MEM_FLOAT, ZYL_OP_SINGLE_ADDRESS_PARSER, 0},
      {"01 SWX12", ZYL_MEM_DIGITAL, ZYL_OP_SINGLE_ADDRESS_PARSER, 0},
      {"01ATXS", ZYL_MEM_STRING, ZYL_OP_SINGLE_ADDRESS_PARSER, 0},
      {"01 PVF0010", ZYL_MEM_FLOAT, ZYL_OP_BLOCK_ADDRESS_PARSER, 10},
  };
  size_t next = 0;
  ParseRecord record{};
  Measure(state, [&] {
    const Address &address = kAddresses[next++ % (sizeof kAddresses / sizeof kAddresses[0])];
    record.addressString = address.text;
    record.memType = address.memType;
    record.blockSize = address.blockSize;
    return line.Call(address.operation, &record);
  });
}

// Receive of the longest reply the buffer takes: 2046 text bytes in eight
// blocks with headers. The queueing of the bytes is not timed.
void BM_Receive2046(benchmark::State &state) {
  ScriptedLine line;
  Bytes reply;
  const std::string text(2046, 'A');
  constexpr size_t kBlock = 256;
  for (size_t at = 0, n = 0; at < text.size(); at += kBlock, ++n) {
    const bool last = at + kBlock >= text.size();
    const Bytes block = zyltest::HeaderBlock(static_cast<uint8_t>(0x31 + n % 8), std::string_view(text).substr(at, kBlock),
                                             last ? zyltest::kEtx : zyltest::kEtb);
    reply.insert(reply.end(), block.begin(), block.end());
  }
  DeviceContext &context = line.context();
  const auto receive = [&] {
    uint32_t count = 0;
    const zyltorm::link::Reply outcome = zyltorm::link::Receive(context.rxBuffer, &count, context.portHandle);
    return outcome == zyltorm::link::Reply::kComplete && count == text.size();
  };
  line.port().Queue(reply.data(), reply.size());
  if (!receive()) {
    state.SkipWithError("the reply was not received");
    return;
  }
  const uint64_t before = zylbench::AllocationCount();
  for (auto _ : state) {
    state.PauseTiming();
    line.port().Queue(reply.data(), reply.size());
    state.ResumeTiming();
    if (!receive()) {
      state.SkipWithError("the reply was not received");
      break;
    }
  }
  ReportAllocations(state, zylbench::AllocationCount() - before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
}

void Register() {
  struct Transaction {
    const char *name;
    const GateCase &gate;
    uint32_t operation;
  };
  const Transaction kTransactions[] = {
      {"SingleRead:float", kFloat, ZYL_OP_SINGLE_READ},
      {"SingleRead:hex", kHex, ZYL_OP_SINGLE_READ},
      {"SingleRead:string", kString, ZYL_OP_SINGLE_READ},
      {"SingleRead:composite10", kCompositeMember, ZYL_OP_SINGLE_READ},
      {"BlockRead:composite10", kCompositeBlock, ZYL_OP_BLOCK_READ},
      {"SingleWrite:float", kFloat, ZYL_OP_SINGLE_WRITE},
      {"SingleWrite:hex", kHex, ZYL_OP_SINGLE_WRITE},
      {"SingleWrite:string", kString, ZYL_OP_SINGLE_WRITE},
      {"SingleWrite:composite10", kCompositeMember, ZYL_OP_SINGLE_WRITE},
      {"BlockWrite:composite10", kCompositeBlock, ZYL_OP_BLOCK_WRITE},
  };
  for (const Transaction &transaction : kTransactions) {
    benchmark::RegisterBenchmark((std::string("cpu/") + transaction.name).c_str(), BM_Transaction,
                                 transaction.gate, transaction.operation);
  }
  benchmark::RegisterBenchmark("cpu/AddressParser", BM_AddressParser);
  benchmark::RegisterBenchmark("cpu/Receive:2046", BM_Receive2046);
}

}  // namespace

int main(int argc, char **argv) {
  // The parser announces each new station, and a failure is reported as the
  // benchmark's error: the log would only disturb the table.
  modrak_set_sink(SilentLog, nullptr);
  benchmark::Initialize(&argc, argv);
  Register();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
