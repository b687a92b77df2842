// What the fuzz targets share: a host log that checks every message and drops
// it, a reader of the fuzzer's bytes, host memory with guard bytes, and gates
// as the address parser makes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "address/address_parser.h"
#include "zyltorm/driver_interface.h"
#include "zyltorm/hostlog.h"

namespace zylfuzz {

// A broken rule is a finding like a crash: say which, then abort so the
// fuzzer keeps the input.
inline void Require(bool holds, const char *rule) {
  if (holds) return;
  std::fprintf(stderr, "fuzz rule broken: %s\n", rule);
  std::abort();
}

// The messages of one run, kept for the targets that check them. Every
// message is the driver's own: its tag, a known level, and a bounded length
// (addresses are quoted no further than a fixed number of characters).
class Log {
 public:
  static Log &Get() {
    static Log log;
    return log;
  }
  void Clear() { lines_.clear(); }
  const std::vector<std::pair<int32_t, std::string>> &lines() const { return lines_; }
  bool Has(const std::string &text) const {
    for (const auto &line : lines_)
      if (line.second == text) return true;
    return false;
  }
  size_t CountAt(int32_t level) const {
    size_t n = 0;
    for (const auto &line : lines_) n += line.first == level ? 1 : 0;
    return n;
  }

 private:
  Log() { modrak_set_sink(&Log::Sink, this); }
  static void Sink(int32_t level, const char *message, void *user) {
    Require(level == HOSTLOG_LEVEL_NORMAL || level == HOSTLOG_LEVEL_NOTICE, "a message at level 8 or 32");
    Require(std::strncmp(message, "ZYLTA> ", 7) == 0, "every message starts with the tag");
    Require(std::strlen(message) < 200, "a message of bounded length");
    auto &lines = static_cast<Log *>(user)->lines_;
    if (lines.size() < 1000) lines.emplace_back(level, message);
  }
  std::vector<std::pair<int32_t, std::string>> lines_;
};

// The fuzzer's bytes, front to back; past the end every read gives 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t{Byte()} << (8 * i);
    return word;
  }
  // n bytes (fewer at the end).
  std::vector<uint8_t> Take(size_t n) {
    const size_t count = n < size_ - at_ ? n : size_ - at_;
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  std::vector<uint8_t> Rest() { return Take(size_ - at_); }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Bytes in a heap block of exactly their size (and a NUL when asked), so
// that a read one past the end is an AddressSanitizer report.
class ExactBytes {
 public:
  explicit ExactBytes(const std::vector<uint8_t> &bytes, bool withNul = false)
      : size_(bytes.size()), data_(new uint8_t[bytes.size() + (withNul ? 1 : 0)]) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    if (withNul) data_[size_] = 0;
  }
  ~ExactBytes() { delete[] data_; }
  ExactBytes(const ExactBytes &) = delete;
  ExactBytes &operator=(const ExactBytes &) = delete;
  uint8_t *data() { return data_; }
  const char *text() const { return reinterpret_cast<const char *>(data_); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t *data_;
};

// The host's value cells between guard bytes that no operation may touch.
class GuardedCells {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xA5;

  GuardedCells(size_t cellSize, size_t count, Input &fill)
      : cellSize_(cellSize), count_(count), block_(2 * kGuard + cellSize * count, kGuardByte) {
    for (size_t i = 0; i < cellSize * count; ++i) block_[kGuard + i] = fill.Byte();
    before_ = block_;
  }
  void *cells() { return block_.data() + kGuard; }
  const uint8_t *Cell(size_t i) const { return block_.data() + kGuard + i * cellSize_; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (block_[i] != kGuardByte || block_[block_.size() - 1 - i] != kGuardByte) return false;
    return true;
  }
  // The cells from `first` on are as they were before the operation.
  bool UnchangedFrom(size_t first) const {
    const size_t from = kGuard + first * cellSize_;
    return from >= kGuard + count_ * cellSize_ ||
           std::memcmp(block_.data() + from, before_.data() + from, count_ * cellSize_ - first * cellSize_) == 0;
  }
  bool Unchanged() const { return block_ == before_; }

 private:
  size_t cellSize_;
  size_t count_;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> before_;
};

// The addresses the fuzz targets pick from: every gate shape the parser
// accepts, with and without a channel.
struct GateShape {
  const char *address;
  int32_t memType;
};
inline constexpr GateShape kShapes[] = {
    {"01 PVF", ZYL_MEM_FLOAT},      {"01 PVf", ZYL_MEM_FLOAT},     {"01 PVI", ZYL_MEM_FLOAT},
    {"01 PVJ", ZYL_MEM_FLOAT},      {"01 PVP", ZYL_MEM_FLOAT},     {"01 PVp", ZYL_MEM_FLOAT},
    {"012PVF", ZYL_MEM_FLOAT},      {"01 PVX", ZYL_MEM_INT16},     {"01 PVB", ZYL_MEM_INT16_ALT},
    {"01 PVY", ZYL_MEM_INT32},      {"01 PVZ", ZYL_MEM_INT32_ALT}, {"01 PVY", ZYL_MEM_DIGITAL},
    {"01 PVZ", ZYL_MEM_INT16},      {"01 PVS", ZYL_MEM_STRING},    {"01 PVX3", ZYL_MEM_DIGITAL},
    {"01 PVY31", ZYL_MEM_DIGITAL},  {"01 PVB 0", ZYL_MEM_DIGITAL}, {"01 PVX0003", ZYL_MEM_INT16},
    {"01 PVX0203", ZYL_MEM_INT16},  {"01 PVF0104", ZYL_MEM_FLOAT}, {"01 PVS0002", ZYL_MEM_STRING},
    {"01 PVp0001", ZYL_MEM_FLOAT},  {"01 PVY0399", ZYL_MEM_INT32}, {"01 PVI0005", ZYL_MEM_FLOAT},
    {"0A1PVS0103", ZYL_MEM_STRING},
};
inline constexpr size_t kShapeCount = sizeof kShapes / sizeof kShapes[0];

// A gate record as the host builds it from an accepted address.
inline GateRecord GateOf(const GateShape &shape) {
  static DeviceContext context{};
  context.stationCount = 0;
  ParseRecord parse{};
  parse.addressString = shape.address;
  parse.memType = shape.memType;
  Require(zyltorm::SingleAddressParser(context, parse) == ZYL_OK, "the shapes are accepted addresses");
  GateRecord gate{};
  gate.addressString = shape.address;
  gate.gateAddress = parse.gateAddress;
  gate.memType = shape.memType;
  gate.elementCount = 1;
  return gate;
}

inline size_t CellSizeOf(const GateRecord &gate) {
  return gate.memType == ZYL_MEM_STRING ? size_t{ZYL_STRING_CELL_SIZE} : sizeof(uint32_t);
}

}  // namespace zylfuzz
