#include "trace.h"

#include <cstdio>

#include "frame_notation.h"

namespace zylpoll {
namespace {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kNak = 0x15,
                  kEtb = 0x17;
// Longer than any message of the driver's 2048-byte buffers: a run without an
// end is shown rather than held forever.
constexpr size_t kLongest = 4200;

using Bytes = std::vector<uint8_t>;

std::string Char(uint8_t c) { return zyltools::FrameNotation(&c, 1); }

uint8_t Xor(const Bytes &bytes, size_t from, size_t to) {
  uint8_t sum = 0;
  for (size_t i = from; i < to; ++i) sum ^= bytes[i];
  return sum;
}

std::string CheckText(const Bytes &bytes, size_t checkFrom, size_t terminator) {
  const uint8_t expected = Xor(bytes, checkFrom, terminator + 1);
  const uint8_t got = bytes[terminator + 1];
  if (got == expected) return "bcc ok";
  char text[40];
  std::snprintf(text, sizeof text, "BAD BCC, expected {%02X}", expected);
  return text;
}

std::size_t Find(const Bytes &bytes, size_t from, std::initializer_list<uint8_t> wanted) {
  for (size_t i = from; i < bytes.size(); ++i)
    for (uint8_t w : wanted)
      if (bytes[i] == w) return i;
  return bytes.size();
}

// Group, unit and optional channel of a poll or write, from the bytes after
// its EOT: group, group, unit, unit[, channel].
std::string Station(const Bytes &bytes, size_t end) {
  if (end < 5) return "short address";
  std::string text = "group " + Char(bytes[1]) + " unit " + Char(bytes[3]);
  if (bytes[1] != bytes[2] || bytes[3] != bytes[4]) text += " (address characters not doubled)";
  return text;
}

// Length of the complete host frame at the start of bytes, 0 when more must
// come; what it is in *frame.
size_t CutHost(const Bytes &bytes, bool idle, TraceFrame *frame) {
  frame->kind = "bad";
  if (bytes[0] != kEot) {
    frame->note = "unexpected bytes";
    return Find(bytes, 1, {kEot});
  }
  if (bytes.size() == 1) {
    frame->kind = "close";
    return idle ? 1 : 0;
  }
  const size_t mark = Find(bytes, 1, {kEnq, kStx, kEot});
  if (mark == bytes.size()) {
    frame->note = "incomplete message";
    return idle || bytes.size() > kLongest ? bytes.size() : 0;
  }
  if (bytes[mark] == kEot) {
    if (mark == 1)
      frame->kind = "close";
    else
      frame->note = "incomplete message";
    return mark;
  }
  if (bytes[mark] == kEnq) {
    const size_t addressEnd = mark == 8 ? 6 : 5;  // a 9-byte poll carries a channel
    frame->kind = "poll";
    frame->note = Station(bytes, mark);
    if (mark == 8) frame->note += " channel " + Char(bytes[5]);
    frame->note += ", parameter " + std::string(reinterpret_cast<const char *>(&bytes[addressEnd]), mark - addressEnd);
    return mark + 1;
  }
  const size_t end = Find(bytes, mark + 1, {kEtx});
  if (end + 1 >= bytes.size()) {
    frame->note = "incomplete write";
    return idle || bytes.size() > kLongest ? bytes.size() : 0;
  }
  frame->kind = "write";
  frame->note = Station(bytes, mark) + ", " + CheckText(bytes, mark + 1, end);
  return end + 2;
}

// Length of the block (SOH header or STX, text, ETX or ETB, check) at `start`,
// 0 when it is not complete yet; its block check's verdict in *check.
size_t CutBlock(const Bytes &bytes, size_t start, std::string *check) {
  const bool header = bytes[start] == kSoh;
  const size_t end = Find(bytes, start + (header ? 3 : 1), {kEtx, kEtb});
  if (end + 1 >= bytes.size()) return 0;
  std::string verdict = CheckText(bytes, start + 1, end);
  if (header) {
    verdict = "block " + Char(bytes[start + 1]) + " " + verdict;
    if (bytes[start + 2] != kStx) verdict += ", no STX after the header";
  }
  *check = verdict;
  return end + 2 - start;
}

// A reply is one frame however many blocks it comes in, as zylsim sends and
// traces it: blocks ending in ETB are followed by the next.
size_t CutReply(const Bytes &bytes, bool idle, TraceFrame *frame) {
  std::vector<std::string> checks;
  size_t length = 0;
  while (true) {
    std::string check;
    const size_t block = CutBlock(bytes, length, &check);
    if (block == 0) break;
    checks.push_back(check);
    length += block;
    if (bytes[length - 2] == kEtx) break;  // the last block
    if (length == bytes.size() && !idle) return 0;
    if (length == bytes.size() || (bytes[length] != kSoh && bytes[length] != kStx)) break;
  }
  if (checks.empty() || bytes[length - 2] != kEtx) {
    if (!idle && bytes.size() <= kLongest) return 0;
    frame->note = "incomplete reply";
    return checks.empty() ? bytes.size() : length;
  }
  frame->kind = "reply";
  bool allGood = true;
  for (const auto &check : checks) allGood = allGood && check.find("BAD") == std::string::npos;
  if (checks.size() == 1 || !allGood) {
    for (size_t i = 0; i < checks.size(); ++i) frame->note += (i == 0 ? "" : ", ") + checks[i];
  } else {
    frame->note = std::to_string(checks.size()) + " blocks, bcc ok";
  }
  return length;
}

size_t CutInstrument(const Bytes &bytes, bool idle, TraceFrame *frame) {
  frame->kind = "bad";
  switch (bytes[0]) {
    case kAck: frame->kind = "ack"; return 1;
    case kNak: frame->kind = "nak"; return 1;
    case kEot:
      frame->kind = "eot";
      frame->note = "declined";
      return 1;
    case kStx:
    case kSoh: return CutReply(bytes, idle, frame);
    default:
      frame->note = "unexpected bytes";
      return Find(bytes, 1, {kStx, kSoh, kAck, kNak, kEot});
  }
}

}  // namespace

std::vector<TraceFrame> TraceDecoder::Feed(bool toInstrument, const uint8_t *bytes, size_t count,
                                           WallClock::time_point now) {
  Pending &pending = toInstrument ? host_ : instrument_;
  if (pending.bytes.empty()) pending.start = now;
  pending.last = now;
  pending.bytes.insert(pending.bytes.end(), bytes, bytes + count);
  return Cut(toInstrument, false);
}

std::vector<TraceFrame> TraceDecoder::Flush() {
  std::vector<TraceFrame> frames = Cut(true, true);
  for (auto &frame : Cut(false, true)) frames.push_back(std::move(frame));
  return frames;
}

std::vector<TraceFrame> TraceDecoder::Cut(bool toInstrument, bool idle) {
  Pending &pending = toInstrument ? host_ : instrument_;
  std::vector<TraceFrame> frames;
  while (!pending.bytes.empty()) {
    TraceFrame frame;
    const size_t length =
        toInstrument ? CutHost(pending.bytes, idle, &frame) : CutInstrument(pending.bytes, idle, &frame);
    if (length == 0) break;
    frame.toInstrument = toInstrument;
    frame.time = pending.start;
    frame.bytes.assign(pending.bytes.begin(), pending.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    pending.bytes.erase(pending.bytes.begin(), pending.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    frames.push_back(std::move(frame));
    pending.start = pending.last;
  }
  return frames;
}

std::string FormatTraceFrame(const TraceFrame &frame) {
  // The line as the host sees it: what goes to the instrument is sent.
  return zyltools::TraceLine(TimeOfDay(frame.time, 6), frame.toInstrument ? "tx" : "rx", frame.kind,
                             frame.bytes.data(), frame.bytes.size(), frame.note);
}

}  // namespace zylpoll
