#include "trace.h"

#include <cstdio>

namespace zylpoll {
namespace {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kNak = 0x15,
                  kEtb = 0x17, kRs = 0x1E, kUs = 0x1F;
// Longer than any message of the driver's 2048-byte buffers: a run without an
// end is shown rather than held forever.
constexpr size_t kLongest = 4200;

using Bytes = std::vector<uint8_t>;

void AppendByte(std::string *text, uint8_t c) {
  if (c == kRs) {
    *text += "<RS>";
  } else if (c == kUs) {
    *text += "<US>";
  } else if (c >= 0x20 && c < 0x7F && c != '"' && c != '<') {
    *text += static_cast<char>(c);
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "<%02X>", c);
    *text += hex;
  }
}

// Text bytes as readable characters, control bytes by name or in hex.
std::string Printable(const Bytes &bytes, size_t from, size_t to) {
  std::string text = "\"";
  for (size_t i = from; i < to && i < bytes.size(); ++i) AppendByte(&text, bytes[i]);
  return text + "\"";
}

std::string Char(uint8_t c) {
  std::string text;
  AppendByte(&text, c);
  return text;
}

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
  std::snprintf(text, sizeof text, "BAD BCC (expected %02X)", expected);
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
  if (end < 5) return "address " + Printable(bytes, 1, end);
  std::string text = "group " + Char(bytes[1]) + " unit " + Char(bytes[3]);
  if (bytes[1] != bytes[2] || bytes[3] != bytes[4]) text += " (address characters not doubled)";
  return text;
}

// Length of the complete host frame at the start of bytes, 0 when more must
// come; its meaning in *meaning.
size_t CutHost(const Bytes &bytes, bool idle, std::string *meaning) {
  if (bytes[0] != kEot) {
    *meaning = "unexpected bytes";
    return Find(bytes, 1, {kEot});
  }
  if (bytes.size() == 1) {
    *meaning = "EOT";
    return idle ? 1 : 0;
  }
  const size_t mark = Find(bytes, 1, {kEnq, kStx, kEot});
  if (mark == bytes.size()) {
    *meaning = "incomplete message " + Printable(bytes, 1, bytes.size());
    return idle || bytes.size() > kLongest ? bytes.size() : 0;
  }
  if (bytes[mark] == kEot) {
    *meaning = mark == 1 ? "EOT" : "incomplete message " + Printable(bytes, 1, mark);
    return mark;
  }
  if (bytes[mark] == kEnq) {
    const size_t addressEnd = mark == 8 ? 6 : 5;  // a 9-byte poll carries a channel
    *meaning = "poll   " + Station(bytes, mark);
    if (mark == 8) *meaning += " channel " + Char(bytes[5]);
    *meaning += " " + Printable(bytes, addressEnd, mark);
    return mark + 1;
  }
  const size_t end = Find(bytes, mark + 1, {kEtx});
  if (end + 1 >= bytes.size()) {
    *meaning = "incomplete write " + Printable(bytes, mark + 1, bytes.size());
    return idle || bytes.size() > kLongest ? bytes.size() : 0;
  }
  *meaning = "write  " + Station(bytes, mark) + " " + Printable(bytes, mark + 1, end) + " " +
             CheckText(bytes, mark + 1, end);
  return end + 2;
}

size_t CutInstrument(const Bytes &bytes, bool idle, std::string *meaning) {
  switch (bytes[0]) {
    case kAck: *meaning = "ACK"; return 1;
    case kNak: *meaning = "NAK"; return 1;
    case kEot: *meaning = "EOT    (declined)"; return 1;
    case kStx:
    case kSoh: break;
    default:
      *meaning = "unexpected bytes";
      return Find(bytes, 1, {kStx, kSoh, kAck, kNak, kEot});
  }
  const bool header = bytes[0] == kSoh;
  const size_t textStart = header ? 3 : 1;
  const size_t end = Find(bytes, textStart, {kEtx, kEtb});
  if (end + 1 >= bytes.size()) {
    *meaning = "incomplete reply " + Printable(bytes, textStart, bytes.size());
    return idle || bytes.size() > kLongest ? bytes.size() : 0;
  }
  *meaning = "reply  ";
  if (header) {
    *meaning += "block " + Char(bytes[1]) + " ";
    if (bytes[2] != kStx) *meaning += "(no STX after the header) ";
  }
  *meaning += Printable(bytes, textStart, end);
  if (bytes[end] == kEtb) *meaning += " ETB";
  // The check covers what follows the STX of a plain block or the SOH of a
  // block with header: from byte 1 either way.
  *meaning += " " + CheckText(bytes, 1, end);
  return end + 2;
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
    const size_t length = toInstrument ? CutHost(pending.bytes, idle, &frame.meaning)
                                       : CutInstrument(pending.bytes, idle, &frame.meaning);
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
  std::string line = TimeOfDay(frame.time, 6) + (frame.toInstrument ? " > " : " < ") + frame.meaning;
  if (line.size() < 64) line.resize(64, ' ');
  line += " ";
  char hex[4];
  for (size_t i = 0; i < frame.bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", frame.bytes[i]);
    line += hex;
  }
  return line;
}

}  // namespace zylpoll
