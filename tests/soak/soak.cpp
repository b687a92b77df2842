// Fault-injection soak: the shipped libzyltorm.so, loaded as a host loads it,
// against zylsim with every fault mode at a few percent, for thousands of
// reads and writes over every kind of gate.
//
// It keeps its own picture of the plant (what zylsim holds, as the host's
// cells would show it) and checks that
//   - every value read with result 0 is the simulator's value;
//   - every write acknowledged with result 0 is in the simulator afterwards
//     (a failed write may or may not have been carried out: the picture of
//     that parameter is taken again from the simulator);
//   - every failure is 1 or 2 and ends with the operation's "ret val" message;
//   - a write leaves the host's cells and gate record as they were;
//   - no transaction takes longer than its bound: four tries of the read
//     time-out and a flush each, three pauses of 200 ms, for each exchange
//     (a bit write has two), plus slack;
//   - memory stays flat: resident size after a warm-up and at the end.
// Then it prints its figures and exits 0 only when all held.
//
//   zylsoak [-V|--version] [--transactions N] [--seconds S] [--fault-rate P] [--seed N] [--slack S]
// --slack: seconds a transaction may take beyond its bound (0.5); a short run among the
// tests gives it several, so that a loaded machine does not fail it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver_host.h"
#include "zylsim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- the plant ----------------------------------------------------------------------------

// Values that every text on the way carries exactly: decimals as the parameter prints them,
// five-character values below 1000, packed4 values whose low 8 bits are zero.
const char kPlant[] = R"({"instruments": [
  {"group": "0", "unit": "1", "parameters": [
    {"mnemonic": "FA", "form": "float", "decimals": 3, "value": 12.5},
    {"mnemonic": "FB", "form": "float", "decimals": 1, "value": -3.5},
    {"mnemonic": "IA", "form": "five", "value": -12.3},
    {"mnemonic": "JA", "form": "five", "value": 123.4},
    {"mnemonic": "PA", "form": "packed4", "value": 1.0},
    {"mnemonic": "PB", "form": "packed6", "value": -2.5},
    {"mnemonic": "HB", "form": "hex2", "value": 18},
    {"mnemonic": "HX", "form": "hex4", "value": 4660},
    {"mnemonic": "HY", "form": "hex8", "value": 240},
    {"mnemonic": "HZ", "form": "hex", "value": 2748},
    {"mnemonic": "SW", "form": "hex4", "value": 17},
    {"mnemonic": "ST", "form": "string", "value": "Furnace 1"},
    {"mnemonic": "PV", "channel": "2", "form": "float", "decimals": 1, "value": 45.5},
    {"mnemonic": "LB", "form": "float", "decimals": 1, "value": 7.5, "max_block": 3},
    {"mnemonic": "CB", "form": "composite", "fields": [
      {"form": "hex4", "value": 1}, {"form": "hex4", "value": 2}, {"form": "hex4", "value": 3}]},
    {"mnemonic": "CF", "form": "composite", "fields": [
      {"form": "float", "decimals": 2, "value": 35.5}, {"form": "float", "decimals": 2, "value": -1.25}]}
  ]},
  {"group": "1", "unit": "5", "parameters": [
    {"mnemonic": "LR", "form": "hex", "value": 4660}
  ]}
]})";

// A parameter as the soak believes zylsim holds it: the instrument's word (a float's bits or
// an integer), a text, or the words of a composite's fields.
struct Held {
  uint32_t word = 0;
  std::string text;
  std::vector<uint32_t> fields;
  bool operator==(const Held &other) const {
    return word == other.word && text == other.text && fields == other.fields;
  }
};

struct Parameter {
  char group, unit, channel;  // channel 0: none
  const char *mnemonic;
  std::string Key() const { return std::string{group, unit, channel} + mnemonic; }
};

uint32_t FloatBits(double value) {
  const float single = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  return bits;
}

bool IsFloatForm(const std::string &form) {
  return form == "float" || form == "five" || form == "packed4" || form == "packed6";
}

uint32_t WordOf(const json &field) {
  return IsFloatForm(field.at("form").get<std::string>()) ? FloatBits(field.at("value").get<double>())
                                                          : field.at("value").get<uint32_t>();
}

Held HeldIn(const json &dump, const Parameter &p) {
  const json value = zyltest::Zylsim::Value(dump, p.group, p.unit, p.mnemonic, p.channel);
  Held held;
  if (value.is_array()) {
    for (const json &field : value) held.fields.push_back(WordOf(field));
  } else if (value.is_string()) {
    held.text = value.get<std::string>();
  } else {
    // The float forms carry a number the instrument keeps as a double; the host sees a single.
    held.word = value.is_number_float() ? FloatBits(value.get<double>()) : value.get<uint32_t>();
  }
  return held;
}

// ---- the gates ----------------------------------------------------------------------------

enum class Kind { kFloat, kHex16, kHex32, kBit, kString, kMember, kBlock };

struct Gate {
  const char *address;
  int32_t memType;
  Kind kind;
  Parameter parameter;
  int index = 0;   // bit number, or field of a member
  int fields = 0;  // of a block or a member's block
};

const Gate kGates[] = {
    {"01 FAF", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "FA"}},
    {"01 FBf", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "FB"}},
    {"01 IAI", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "IA"}},
    {"01 JAJ", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "JA"}},
    {"01 PAP", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "PA"}},
    {"01 PBp", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "PB"}},
    {"012PVF", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', '2', "PV"}},
    {"01 LBF", ZYL_MEM_FLOAT, Kind::kFloat, {'0', '1', 0, "LB"}},
    {"01 HBB", ZYL_MEM_INT16, Kind::kHex16, {'0', '1', 0, "HB"}},
    {"01 HXX", ZYL_MEM_INT16_ALT, Kind::kHex16, {'0', '1', 0, "HX"}},
    {"01 HYY", ZYL_MEM_INT32, Kind::kHex32, {'0', '1', 0, "HY"}},
    {"01 HZZ", ZYL_MEM_INT32_ALT, Kind::kHex32, {'0', '1', 0, "HZ"}},
    {"15 LRY", ZYL_MEM_INT32, Kind::kHex32, {'1', '5', 0, "LR"}},
    {"01 SWX3", ZYL_MEM_DIGITAL, Kind::kBit, {'0', '1', 0, "SW"}, 3},
    {"01 SWX15", ZYL_MEM_DIGITAL, Kind::kBit, {'0', '1', 0, "SW"}, 15},
    {"01 STS", ZYL_MEM_STRING, Kind::kString, {'0', '1', 0, "ST"}},
    {"01 CBX0003", ZYL_MEM_INT16_ALT, Kind::kBlock, {'0', '1', 0, "CB"}, 0, 3},
    {"01 CBX0103", ZYL_MEM_INT16_ALT, Kind::kMember, {'0', '1', 0, "CB"}, 1, 3},
    {"01 CFF0002", ZYL_MEM_FLOAT, Kind::kBlock, {'0', '1', 0, "CF"}, 0, 2},
    {"01 CFF0102", ZYL_MEM_FLOAT, Kind::kMember, {'0', '1', 0, "CF"}, 1, 2},
};

uint32_t Halves(uint32_t word) { return (word << 16) | (word >> 16); }

// The host's cells of a gate: up to three words, or an 81-byte text.
struct Cells {
  uint32_t words[3] = {};
  char text[ZYL_STRING_CELL_SIZE] = {};
  void *data(const Gate &gate) { return gate.kind == Kind::kString ? static_cast<void *>(text) : words; }
};

// What a read of the gate leaves in the host's cells when zylsim holds `held`.
Cells CellsFor(const Gate &gate, const Held &held) {
  Cells cells;
  switch (gate.kind) {
    case Kind::kFloat:
    case Kind::kHex32: cells.words[0] = held.word; break;
    case Kind::kHex16: cells.words[0] = Halves(held.word); break;
    case Kind::kBit: cells.words[0] = ((held.word >> gate.index) & 1u) << 16; break;
    case Kind::kString: std::strncpy(cells.text, held.text.c_str(), sizeof cells.text - 1); break;
    case Kind::kMember: cells.words[0] = held.fields.at(static_cast<size_t>(gate.index)); break;
    case Kind::kBlock:
      for (size_t i = 0; i < held.fields.size(); ++i) cells.words[i] = held.fields[i];
      break;
  }
  return cells;
}

bool SameCells(const Gate &gate, const Cells &a, const Cells &b) {
  if (gate.kind == Kind::kString) return std::strcmp(a.text, b.text) == 0;
  const int count = gate.kind == Kind::kBlock ? gate.fields : 1;
  return std::memcmp(a.words, b.words, sizeof(uint32_t) * static_cast<size_t>(count)) == 0;
}

// ---- new values ---------------------------------------------------------------------------

class Values {
 public:
  explicit Values(uint64_t seed) : random_(seed) {}
  int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  uint32_t Word() { return static_cast<uint32_t>(random_()); }

  // A value of the parameter's form that the letter's text carries exactly.
  uint32_t FloatFor(const char *mnemonic) {
    const std::string m = mnemonic;
    if (m == "FA") return FloatBits(Int(-7999, 7999) / 8.0);                // "%f" in 8: -999.875
    if (m == "FB") return FloatBits(Int(-1999, 1999) / 2.0);                // "%f" in 6: -999.5
    if (m == "IA" || m == "JA") return FloatBits(Int(-9999, 9999) / 10.0);  // five characters: 999-9
    if (m == "PA") return FloatBits(Int(-4095, 4095) / 16.0);               // low 8 bits zero
    if (m == "PB") {
      for (;;) {
        const uint32_t bits = Word();
        if ((bits & 0x7F800000u) != 0x7F800000u) return bits;  // any finite single
      }
    }
    if (m == "CF") return FloatBits(Int(-3999, 3999) / 4.0);  // "%f" in 8, 2 decimals
    return FloatBits(Int(-9999, 9999) / 2.0);                 // PV, LB: 1 decimal
  }

  std::string Text() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,-_/'\"#";
    std::string text;
    const int length = Int(0, 30);
    for (int i = 0; i < length; ++i) text.push_back(kChars[Int(0, sizeof kChars - 2)]);
    return text;
  }

 private:
  std::mt19937_64 random_;
};

// ---- the host log -------------------------------------------------------------------------

// Counts the driver's messages by kind and keeps the last one; nothing grows with the run.
struct LogCounts {
  std::map<std::string, uint64_t> kinds;
  uint64_t total = 0;
  std::string last;

  void Add(const std::vector<zyltorm::LogMessage> &messages) {
    for (const auto &message : messages) {
      last = message.text;
      ++total;
      // The kind: the step and its text, without the retry number and the quoted address.
      std::string kind = message.text;
      const size_t cut = kind.find_first_of("'0123456789", 7);
      if (cut != std::string::npos) kind.resize(cut);
      while (!kind.empty() && (kind.back() == ' ' || kind.back() == ',')) kind.pop_back();
      ++kinds[kind];
    }
  }
};

bool IsRetValMessage(const std::string &kind) { return kind.find("ret val is") != std::string::npos; }

// ---- the run ------------------------------------------------------------------------------

constexpr const char *kFaultModes[] = {"silence", "bcc", "stray", "truncate", "eot", "nak", "delay"};
constexpr int kExclusiveFaults = 6;  // all but delay
constexpr double kHighestFaultRate = 0.1666;  // six of them add up to no more than 1

struct Options {
  long transactions = 3000;
  double seconds = 600;
  double faultRate = 0.02;
  uint64_t seed = std::random_device{}();
  int readTimeout = 5;  // 50 ms
  int delayMs = 120;    // after the read time-out, before the next try: a late answer
  double slackSeconds = 0.5;
};

Options ParseOptions(int argc, char **argv) {
  Options options;
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("zylsoak %s\n", ZYL_VERSION);
    std::exit(0);
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char *value = argv[i + 1];
    if (name == "--transactions")
      options.transactions = std::atol(value);
    else if (name == "--seconds")
      options.seconds = std::atof(value);
    else if (name == "--fault-rate")
      options.faultRate = std::atof(value);
    else if (name == "--seed")
      options.seed = std::strtoull(value, nullptr, 10);
    else if (name == "--slack")
      options.slackSeconds = std::atof(value);
    else {
      std::fprintf(stderr, "zylsoak: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if ((argc - 1) % 2 != 0) {
    std::fprintf(stderr,
                 "zylsoak: usage: zylsoak [-V] [--transactions N] [--seconds S] [--fault-rate P] [--seed N] "
                 "[--slack S]\n");
    std::exit(2);
  }
  // Each of the six fault modes that exclude each other (all but delay) gets
  // the rate, and an exchange meets at most one of them.
  if (!(options.faultRate >= 0.0 && options.faultRate <= kHighestFaultRate)) {
    std::fprintf(stderr,
                 "zylsoak: --fault-rate %s: each of the %d exclusive fault modes gets this rate, so it must lie "
                 "between 0 and %.4f\n",
                 std::to_string(options.faultRate).c_str(), kExclusiveFaults, kHighestFaultRate);
    std::exit(2);
  }
  return options;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Soak {
 public:
  explicit Soak(const Options &options) : options_(options), sim_(kPlant, SimOptions(options)), values_(options.seed) {
    if (host_.ColdStart(sim_.device(), options.readTimeout) != 0) throw std::runtime_error("ColdStart failed");
    for (const Gate &gate : kGates) {
      records_.push_back(host_.Gate(gate.address, gate.memType, nullptr, gate.kind == Kind::kBlock ? gate.fields : 1));
    }
    Resync();
  }

  int Run() {
    const Clock::time_point start = Clock::now();
    long warmKiB = 0;
    long done = 0;
    for (; done < options_.transactions; ++done) {
      if (std::chrono::duration<double>(Clock::now() - start).count() > options_.seconds) break;
      const size_t which = static_cast<size_t>(values_.Int(0, static_cast<int>(std::size(kGates)) - 1));
      if (values_.Int(0, 1) == 0) {
        Read(which);
      } else {
        Write(which);
      }
      if ((done + 1) % 200 == 0) CheckAll();
      if (done + 1 == options_.transactions / 10) warmKiB = ResidentKiB();
      if ((done + 1) % 500 == 0) {
        std::printf("soak: %ld transactions, %.0f s, %lu wrong values so far\n", done + 1,
                    std::chrono::duration<double>(Clock::now() - start).count(), wrong_);
        std::fflush(stdout);
      }
    }
    CheckAll();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (warmKiB == 0) warmKiB = ResidentKiB();
    const long endKiB = ResidentKiB();
    return Report(done, elapsed, warmKiB, endKiB);
  }

 private:
  static std::vector<std::string> SimOptions(const Options &o) {
    std::vector<std::string> args = {"--seed", std::to_string(o.seed), "--fault-delay", std::to_string(o.delayMs)};
    for (const char *fault : kFaultModes) {
      args.push_back("--fault");
      args.push_back(std::string(fault) + "=" + std::to_string(o.faultRate));
    }
    return args;
  }

  // Four tries per exchange: the read time-out and a flush (a read of 50 ms that comes back
  // short) each, and three pauses of 200 ms; a bit write is a read and a write.
  double BoundSeconds(const Gate &gate, bool write) const {
    const double exchange = 4 * (options_.readTimeout * 0.010 + 0.060) + 3 * 0.200;
    return (write && gate.kind == Kind::kBit ? 2 : 1) * exchange + options_.slackSeconds;
  }

  int32_t Call(const Gate &gate, GateRecord &record, bool write) {
    const uint32_t code = gate.kind == Kind::kBlock ? (write ? ZYL_OP_BLOCK_WRITE : ZYL_OP_BLOCK_READ)
                                                    : (write ? ZYL_OP_SINGLE_WRITE : ZYL_OP_SINGLE_READ);
    const uint64_t messagesBefore = log_.total;
    const Clock::time_point begin = Clock::now();
    const zyltorm::Outcome outcome = host_.line().Call(code, &record);
    const int32_t result = outcome.result;
    log_.Add(outcome.messages);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ++results_[result >= 0 && result <= 2 ? result : 3];
    if (seconds > slowest_) slowest_ = seconds;
    if (seconds > BoundSeconds(gate, write)) {
      ++overBound_;
      Note("%s of %s took %.3f s, bound %.3f s", write ? "write" : "read", gate.address, seconds,
           BoundSeconds(gate, write));
    }
    if (result != ZYL_OK) {
      const bool ends =
          log_.total > messagesBefore && log_.last.find("ret val is " + std::to_string(result)) != std::string::npos;
      if ((result != ZYL_FAILED && result != ZYL_COMM_ERROR) || !ends) {
        ++badFailures_;
        Note("%s of %s: result %d, last message \"%s\"", write ? "write" : "read", gate.address, result,
             log_.last.c_str());
      }
    }
    return result;
  }

  void Read(size_t which) {
    const Gate &gate = kGates[which];
    Cells cells;  // filled so that a read that stores nothing shows
    std::fill(std::begin(cells.words), std::end(cells.words), 0xEEEEEEEEu);
    std::fill(std::begin(cells.text), std::end(cells.text), '\xEE');
    GateRecord record = records_[which];
    record.valuePtr = cells.data(gate);
    if (Call(gate, record, false) != ZYL_OK) return;
    ++readsChecked_;
    const Held &held = model_[gate.parameter.Key()];
    if (!SameCells(gate, cells, CellsFor(gate, held))) {
      ++wrong_;
      Note("read of %s gave a value the simulator does not hold", gate.address);
    }
  }

  void Write(size_t which) {
    const Gate &gate = kGates[which];
    const std::string key = gate.parameter.Key();
    Held next = model_[key];
    Cells cells;
    switch (gate.kind) {
      case Kind::kFloat: next.word = values_.FloatFor(gate.parameter.mnemonic); break;
      case Kind::kHex16: next.word = values_.Word() & (gate.parameter.mnemonic[1] == 'B' ? 0xFFu : 0xFFFFu); break;
      case Kind::kHex32: next.word = values_.Word(); break;
      case Kind::kBit: {
        const int bit = values_.Int(0, 2);  // 2: any value but 0 sets the bit
        next.word = bit != 0 ? next.word | (1u << gate.index) : next.word & ~(1u << gate.index);
        cells.words[0] = static_cast<uint32_t>(bit) << (values_.Int(0, 1) * 16);
        break;
      }
      case Kind::kString: next.text = values_.Text(); break;
      case Kind::kMember:
      case Kind::kBlock:
        for (size_t i = 0; i < next.fields.size(); ++i) {
          if (gate.kind == Kind::kMember && static_cast<int>(i) != gate.index) continue;
          next.fields[i] = gate.memType == ZYL_MEM_FLOAT ? values_.FloatFor("CF") : values_.Word() & 0xFFFFu;
        }
        break;
    }
    if (gate.kind != Kind::kBit) cells = CellsFor(gate, next);
    const Cells given = cells;
    GateRecord record = records_[which];
    record.valuePtr = cells.data(gate);
    const GateRecord handedOver = record;
    const int32_t result = Call(gate, record, true);
    if (!SameCells(gate, given, cells) || std::memcmp(&record, &handedOver, sizeof record) != 0) {
      ++hostDataChanged_;
      Note("write of %s changed the host's cell or record", gate.address);
    }
    if (result == ZYL_OK) {
      model_[key] = next;
      ++writesAcknowledged_;
    } else {
      // Carried out or not: the simulator says which.
      ++writesUnconfirmed_;
      model_[key] = HeldIn(sim_.Dump(), gate.parameter);
    }
  }

  // Every parameter as zylsim holds it now against the picture; a difference is a wrong value
  // (an acknowledged write that is not there), and the picture follows zylsim from then on.
  void CheckAll() {
    const json dump = sim_.Dump();
    for (const Gate &gate : kGates) {
      const std::string key = gate.parameter.Key();
      const Held held = HeldIn(dump, gate.parameter);
      if (!(held == model_[key])) {
        ++wrong_;
        Note("the simulator's %s differs from what the acknowledged writes left", gate.parameter.mnemonic);
        model_[key] = held;
      }
    }
    ++fullChecks_;
    counters_ = dump.at("counters");
  }

  void Resync() {
    const json dump = sim_.Dump();
    for (const Gate &gate : kGates) model_[gate.parameter.Key()] = HeldIn(dump, gate.parameter);
  }

  template <typename... Args>
  void Note(const char *format, Args... args) {
    if (notes_++ >= kNotesShown) return;
    std::printf("soak: ");
    std::printf(format, args...);
    std::printf("\n");
  }

  int Report(long done, double elapsed, long warmKiB, long endKiB) {
    const json &faults = counters_.at("faults");
    uint64_t injected = 0;
    std::string injectedText;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      injected += it.value().get<uint64_t>();
      injectedText += (injectedText.empty() ? "" : ", ") + it.key() + " " + std::to_string(it.value().get<uint64_t>());
    }
    uint64_t seen = 0;
    std::string seenText;
    for (const auto &[kind, count] : log_.kinds) {
      if (IsRetValMessage(kind)) continue;
      seen += count;
      seenText += "\n        " + std::to_string(count) + "  " + kind;
    }
    const bool memoryFlat = !kJudgeMemory || endKiB - warmKiB <= kMemoryGrowthKiB;
    std::printf("soak: seed %llu, %ld transactions in %.1f s (read time-out %d ms, faults %.1f%% each)\n",
                static_cast<unsigned long long>(options_.seed), done, elapsed, options_.readTimeout * 10,
                options_.faultRate * 100);
    std::printf("soak: results: 0: %lu, 1: %lu, 2: %lu, other: %lu\n", results_[0], results_[1], results_[2],
                results_[3]);
    std::printf("soak: faults injected by zylsim: %lu (%s)\n", injected, injectedText.c_str());
    std::printf("soak: failed tries and refusals seen by the driver: %lu%s\n", seen, seenText.c_str());
    std::printf(
        "soak: reads checked %lu, writes acknowledged %lu, writes failed and taken again from zylsim %lu, "
        "full comparisons %lu\n",
        readsChecked_, writesAcknowledged_, writesUnconfirmed_, fullChecks_);
    std::printf("soak: wrong values: %lu\n", wrong_);
    std::printf("soak: failures without 1 or 2 and their message: %lu\n", badFailures_);
    std::printf("soak: writes that changed the host's cells or gate record: %lu\n", hostDataChanged_);
    std::printf("soak: slowest transaction %.3f s; over their bound: %lu\n", slowest_, overBound_);
    std::printf("soak: resident memory after warm-up %ld KiB, at the end %ld KiB (%+ld KiB)%s\n", warmKiB, endKiB,
                endKiB - warmKiB,
                !kJudgeMemory ? " (sanitized build: not judged)"
                : memoryFlat  ? ""
                              : " - grew");
    const bool pass = wrong_ == 0 && badFailures_ == 0 && hostDataChanged_ == 0 && overBound_ == 0 && memoryFlat &&
                      results_[3] == 0 && done > 0;
    std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
  }

  static constexpr long kMemoryGrowthKiB = 1024;
#if defined(ZYL_SANITIZE)
  // AddressSanitizer keeps freed blocks in quarantine, so the resident size of a sanitized
  // run grows with every allocation the soak itself makes: reported, not judged.
  static constexpr bool kJudgeMemory = false;
#else
  static constexpr bool kJudgeMemory = true;
#endif
  static constexpr uint64_t kNotesShown = 20;

  Options options_;
  LogCounts log_;
  zyltest::Zylsim sim_;
  zyltest::DriverHost host_;
  Values values_;
  std::vector<GateRecord> records_;
  std::map<std::string, Held> model_;
  json counters_;
  uint64_t results_[4] = {}, readsChecked_ = 0, writesAcknowledged_ = 0, writesUnconfirmed_ = 0, fullChecks_ = 0,
           wrong_ = 0, badFailures_ = 0, hostDataChanged_ = 0, overBound_ = 0, notes_ = 0;
  double slowest_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    Soak soak(options);
    return soak.Run();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "zylsoak: %s\n", error.what());
    return 1;
  }
}
