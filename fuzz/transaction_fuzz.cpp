// Whole transactions (SingleRead, SingleWrite, BlockRead, BlockWrite) against
// an instrument that answers anything: each message the driver sends (a poll
// or a write message; a lone EOT is no message) is answered with the next
// segment of the input, then the line goes silent.
//
// Input: [operation][shape][elementCount][cell contents...]([length][answer...])*
// The host's cells lie between guard bytes. Every byte the driver puts on the
// line must be a well-formed poll, write message or EOT for this gate; a
// transaction makes at most four tries (a bit write: a read, then a write);
// failures end with the operation's "ret val" message; the gate record and,
// for a write, the cells are as the host gave them.
#include <memory>

#include "fuzz_support.h"
#include "link/transactions.h"
#include "scripted_port.h"

namespace {

using zylfuzz::Require;
using zyltorm::serial::ScriptedEvent;
using zyltorm::serial::ScriptedEventKind;
using zyltorm::serial::ScriptedPort;

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kRs = 0x1E, kUs = 0x1F;

enum Operation { kSingleRead, kSingleWrite, kBlockRead, kBlockWrite };

struct Line {
  size_t polls = 0;
  size_t writes = 0;
  bool lastWriteAcked = false;
};

// EOT, group, group, unit, unit: how every message begins.
void CheckAddress(const GateRecord &gate, const uint8_t *m) {
  const uint8_t g = static_cast<uint8_t>(gate.addressString[0]), u = static_cast<uint8_t>(gate.addressString[1]);
  Require(m[0] == kEot && m[1] == g && m[2] == g && m[3] == u && m[4] == u, "EOT, group twice, unit twice");
}

void CheckMessage(const GateRecord &gate, const uint8_t *m, uint32_t n, Line &line) {
  if (n == 1) {
    Require(m[0] == kEot, "a lone byte from the driver is EOT");
    return;
  }
  const GateAddress &ga = gate.gateAddress;
  const uint32_t c = ZYL_CHANNEL(ga) != 0x20 ? 1 : 0;
  Require(n >= 8 + c, "a message holds address, mnemonic and end");
  CheckAddress(gate, m);
  if (m[5] != kStx) {
    Require(n == 8 + c && (c == 0 || m[5] == ZYL_CHANNEL(ga)) && m[5 + c] == ZYL_MNEMONIC1(ga) &&
                m[6 + c] == ZYL_MNEMONIC2(ga) && m[n - 1] == kEnq,
            "a poll: address, [channel], mnemonic, ENQ");
    ++line.polls;
    return;
  }
  Require(m[5] == kStx && (c == 0 || m[6] == ZYL_CHANNEL(ga)) && m[6 + c] == ZYL_MNEMONIC1(ga) &&
              m[7 + c] == ZYL_MNEMONIC2(ga) && m[n - 2] == kEtx,
          "a write message: address, STX, [channel], mnemonic, text, ETX, BCC");
  uint8_t bcc = 0;
  for (uint32_t i = 6; i < n - 1; ++i) bcc ^= m[i];
  Require(bcc == m[n - 1], "the BCC of a write message");
  for (uint32_t i = 8 + c; i < n - 2; ++i) {
    Require(m[i] >= 0x20 || m[i] == kRs || m[i] == kUs, "no control byte in the text but RS and US");
  }
  ++line.writes;
}

const char *RetValFormat(Operation op) {
  switch (op) {
    case kSingleRead: return "ZYLTA> SingleRead() , ret val is %d";
    case kSingleWrite: return "ZYLTA> SingleWrite() , ret val is %d";
    case kBlockRead: return "ZYLTA> BlockRead(), ret val is %d";
    default: return "ZYLTA> BlockWrite() , ret val is %d";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ScriptedPort port("FUZZ");
  zylfuzz::Log &log = zylfuzz::Log::Get();
  log.Clear();
  port.ClearQueue();
  port.ClearEvents();

  zylfuzz::Input in(data, size);
  const Operation op = static_cast<Operation>(in.Byte() & 3);
  GateRecord gate = zylfuzz::GateOf(zylfuzz::kShapes[in.Byte() % zylfuzz::kShapeCount]);
  gate.elementCount = static_cast<int8_t>(in.Byte()) % 110;
  const size_t count = gate.elementCount < 1 ? 1 : static_cast<size_t>(gate.elementCount);
  zylfuzz::GuardedCells cells(zylfuzz::CellSizeOf(gate), count, in);
  gate.valuePtr = cells.cells();

  Line line;
  port.SetResponder([&](ScriptedPort &p, const uint8_t *bytes, uint32_t n) {
    if (n == 1 && bytes[0] == kEot) return;
    const std::vector<uint8_t> answer = in.Take(in.Byte());
    if (!answer.empty()) p.Queue(answer.data(), answer.size());
    p.QueueSilence();
    line.lastWriteAcked = n > 5 && bytes[5] == kStx && !answer.empty() && answer[0] == kAck;
  });

  auto context = std::make_unique<DeviceContext>();
  std::memset(context.get(), 0, sizeof(DeviceContext));
  context->portHandle = port.handle();
  const GateRecord before = gate;
  int32_t result = -1;
  switch (op) {
    case kSingleRead: result = zyltorm::link::SingleRead(*context, gate); break;
    case kSingleWrite: result = zyltorm::link::SingleWrite(*context, gate); break;
    case kBlockRead: result = zyltorm::link::BlockRead(*context, gate); break;
    case kBlockWrite: result = zyltorm::link::BlockWrite(*context, gate); break;
  }
  port.SetResponder(nullptr);

  Require(result == ZYL_OK || result == ZYL_FAILED || result == ZYL_COMM_ERROR, "a transaction answers 0, 1 or 2");
  Require(std::memcmp(&gate, &before, sizeof gate) == 0, "the gate record is as the host gave it");
  Require(cells.GuardsIntact(), "nothing is stored outside the host's cells");
  const bool write = op == kSingleWrite || op == kBlockWrite;
  if (write) Require(cells.Unchanged(), "a write leaves the host's cells as they were");
  if (op == kSingleRead) Require(cells.UnchangedFrom(1), "a single read stores one cell at most");
  if (op == kBlockRead) Require(cells.UnchangedFrom(ZYL_COMP_SIZE(gate.gateAddress)), "a block read stores its block");

  const std::vector<ScriptedEvent> writes = port.Events(ScriptedEventKind::kWrite);
  for (const auto &event : writes) CheckMessage(gate, event.bytes, event.count, line);
  const bool bitWrite = op == kSingleWrite && gate.gateAddress.bitNumber != -1;
  Require(line.polls <= 4 && line.writes <= 4, "four tries at most");
  Require(write || line.writes == 0, "a read writes nothing");
  Require(!write || bitWrite || line.polls == 0, "only a bit write reads");
  for (const auto &pause : port.Events(ScriptedEventKind::kPause)) Require(pause.asked == 200, "pauses of 200 ms");
  Require(port.Events(ScriptedEventKind::kPause).size() <= (bitWrite ? 6u : 3u), "three pauses per exchange at most");

  if (result == ZYL_OK) {
    Require(!writes.empty() && writes.back().count == 1, "a good exchange ends with the driver's EOT");
    if (write) Require(line.lastWriteAcked, "a write succeeds on an ACK only");
  } else {
    char expected[64];
    std::snprintf(expected, sizeof expected, RetValFormat(op), result);
    const std::string last = log.lines().empty() ? std::string() : log.lines().back().second;
    const bool notComposite = op == kBlockRead && !ZYL_IS_COMPOSITE(gate.gateAddress);
    Require(notComposite ? last.rfind("ZYLTA> SingleRead() only comp. gates", 0) == 0 : last == expected,
            "a failure ends with the operation's ret val message");
  }
  return 0;
}
