/*
 * Turns samples into one of four output forms and keeps per-gate statistics for the closing
 * summary. The session calls Begin once with SessionInfo, Add once per sample and End once with
 * Statistics; MakeReport picks the Report subclass by OutputMode. Statistics::Add groups samples
 * by the pair of gate pointer and operation, so a gate that is both read and written gets two
 * GateStats. An interrupted sample counts only as interrupted, never in samples, errors or
 * latency. Every line is written and flushed whole by PutLine.
 */
#include "report.h"

#include <algorithm>
#include <cstdarg>
#include <nlohmann/json.hpp>

namespace zylpoll {
namespace {

using nlohmann::json;

// The printf attribute lets the compiler check each call's arguments against its format.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
  // vsnprintf cuts anything longer than 255 characters to fit this buffer and always ends it with
  // a null.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void PutLine(std::FILE *stream, const std::string &line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushing after every line makes each sample appear at once, even when the output goes to a
  // pipe or file.
  std::fflush(stream);
}

std::string Join(const std::vector<std::string> &parts, const char *separator) {
  std::string text;
  // A separator goes before every part but the first: {"a","b"} with ", " gives "a, b"; no parts
  // give "".
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : separator) + parts[i];
  return text;
}

// A value as a person reads it: hex words also in hex, texts in quotes.
std::string HumanValue(const zyltorm::Gate &gate, const zyltorm::Value &value) {
  if (const auto *word = std::get_if<uint32_t>(&value)) {
    // Digital words show only in decimal; other words show both, e.g. 255 gives "255 (0xFF)".
    if (gate.type == zyltorm::GateType::Digital) return std::to_string(*word);
    return Format("%u (0x%X)", *word, *word);
  }
  if (const auto *text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  // Only floats reach this line, and they take the same text as everywhere else.
  return zyltorm::ValueText(value);
}

std::string HumanValues(const Sample &sample) {
  std::vector<std::string> parts;
  for (const auto &value : sample.values) parts.push_back(HumanValue(*sample.gate, value));
  // A single gate shows its one value bare and a block shows its values in brackets; with no
  // values this gives "" for a single gate and "[]" for a block.
  if (!sample.gate->IsBlock()) return parts.empty() ? "" : parts[0];
  return "[" + Join(parts, ", ") + "]";
}

std::vector<std::string> PlainValues(const Sample &sample) {
  std::vector<std::string> parts;
  for (const auto &value : sample.values) parts.push_back(zyltorm::ValueText(value));
  return parts;
}

json JsonValue(const zyltorm::Value &value) {
  // Floats go out in their shortest exact text, not as the double they widen to.
  if (const auto *number = std::get_if<float>(&value)) return json(std::stod(zyltorm::FloatText(*number)));
  if (const auto *word = std::get_if<uint32_t>(&value)) return json(*word);
  return json(std::get<std::string>(value));
}

// A figure with a fixed number of decimals that JSON shows as such (a double
// computed by scaling would show 27.342000000000002).
double Rounded(double value, int decimals) { return std::stod(Format("%.*f", decimals, value)); }

std::string ErrorBreakdown(const GateStats &stats) {
  std::vector<std::string> parts;
  // Each entry pairs a driver result with how often it occurred, e.g. "result 2 comm error: 3".
  for (const auto &[result, count] : stats.errors)
    parts.push_back("result " + std::to_string(result) + " " + StatusName(result) + ": " + std::to_string(count));
  return Join(parts, ", ");
}

// What --quiet shows in place of a value that could not be read.
constexpr const char *kNoValue = "-";

// A person at a terminal: a header, one row per sample, the ping summary.
class TableReport : public Report {
 public:
  explicit TableReport(std::FILE *out) : out_(out) {}

  void Begin(const SessionInfo &info) override {
    PutLine(out_, "zylpoll: driver \"" + info.maker + "\" (code " + std::to_string(info.driverCode) + "), " +
                      info.driverPath);
    // A count of 0 means polling without end, so it is named as such rather than as "0 rounds".
    const std::string rounds = info.count == 0   ? "until interrupted"
                               : info.count == 1 ? "1 round"
                                                 : std::to_string(info.count) + " rounds";
    PutLine(out_, "port " + info.port + (info.simulator ? " (built-in simulator, demo plant)" : "") + ", " +
                      info.line + ", time-out " + std::to_string(info.timeoutMs) + " ms; " + rounds + " every " +
                      std::to_string(info.intervalMs) + " ms");
    // Nobody should wait blind for a silent instrument: the driver's tries and
    // pauses are its own, and this is what they add up to.
    PutLine(out_, Format("started %s; a sample without an answer takes up to %.1f s (4 tries, 200 ms apart)",
                         info.date.c_str(), info.worstSampleMs / 1000));
    // Seeds the last date shown with the start date, so that a date line appears only when a
    // sample's date differs from it.
    date_ = info.date;
    // The widths match the row format in Add: "%7.2f ms" is 10 characters wide, like the latency
    // header "%10s".
    PutLine(out_, Format("%-12s  %-10s  %-5s  %-11s  %10s  %s", "time", "gate", "op", "result", "latency", "value"));
  }

  void Add(const Sample &sample) override {
    // A long poll crosses midnight: the new date before its first row.
    const std::string date = LocalDate(sample.time);
    if (date != date_) PutLine(out_, "-- " + date);
    date_ = date;
    std::string value = HumanValues(sample);
    // A failed or interrupted sample shows "-" followed by the driver's plain reason instead of
    // any values it holds.
    if (sample.result != 0 || sample.interrupted) value = "- (" + sample.plain + ")";
    PutLine(out_, Format("%-12s  %-10s  %-5s  %-11s  %7.2f ms  ", TimeOfDay(sample.time, 3).c_str(),
                         sample.gate->address.c_str(), OperationName(sample.op), sample.Status().c_str(),
                         sample.latencyMs) +
                      value);
  }

  void End(const Statistics &stats) override {
    for (const auto &gate : stats.All()) {
      // A blank line separates the rows, and each gate's summary, from the summary that follows.
      PutLine(out_, "");
      for (const auto &line : SummaryLines(gate)) PutLine(out_, line);
    }
  }

 private:
  std::FILE *out_;
  std::string date_;
};

// Values only, for scripts: one line per gate and round of reads, "-" in
// place of a value that failed, so that the lines still match the gates;
// why it failed goes to the message stream.
class QuietReport : public Report {
 public:
  QuietReport(std::FILE *out, std::FILE *messages) : out_(out), messages_(messages) {}
  void Begin(const SessionInfo &) override {}
  void Add(const Sample &sample) override {
    // An interrupted sample counts as failed here as well, so it too prints "-".
    const bool failed = sample.result != 0 || sample.interrupted;
    if (failed)
      PutLine(messages_, "zylpoll: '" + sample.gate->address + "' " + OperationName(sample.op) + ": " +
                             sample.Status() + ": " + sample.plain);
    // Only reads print a line. A write shows up only when it fails, on the message stream, so
    // standard output keeps one line per gate and round of reads. A block's values are separated
    // by tabs.
    if (sample.op == Operation::Read) PutLine(out_, failed ? kNoValue : Join(PlainValues(sample), "\t"));
  }
  void End(const Statistics &) override {}

 private:
  std::FILE *out_;
  std::FILE *messages_;
};

std::string CsvField(const std::string &text) {
  // A field stays bare unless it holds a comma, quote, CR or LF, or begins or ends with a blank.
  // For example, "01 PVF" stays as it is, " 1" becomes "\" 1\"", and a"b becomes "a""b" inside
  // quotes.
  if (text.find_first_of(",\"\r\n") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' ')))
    return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// One row per sample; the summary goes to the message stream so the rows
// stay a clean table.
class CsvReport : public Report {
 public:
  CsvReport(std::FILE *out, std::FILE *messages) : out_(out), messages_(messages) {}
  void Begin(const SessionInfo &) override {
    // The column order here must match the order of fields built in Add.
    PutLine(out_, "time,round,gate,type,op,result,status,latency_ms,value,reason");
  }
  void Add(const Sample &sample) override {
    // An interrupted sample has no driver result, so its field is empty. A block's values are
    // joined with ";" so that they stay in one CSV field.
    const std::vector<std::string> fields = {
        IsoTime(sample.time),         std::to_string(sample.round),    sample.gate->address,
        zyltorm::TypeName(sample.gate->type), OperationName(sample.op),
        sample.interrupted ? "" : std::to_string(sample.result), sample.Status(),
        Format("%.3f", sample.latencyMs),     Join(PlainValues(sample), ";"),
        sample.reason};
    std::vector<std::string> quoted;
    for (const auto &field : fields) quoted.push_back(CsvField(field));
    PutLine(out_, Join(quoted, ","));
  }
  void End(const Statistics &stats) override {
    for (const auto &gate : stats.All())
      for (const auto &line : SummaryLines(gate)) PutLine(messages_, line);
  }

 private:
  std::FILE *out_;
  std::FILE *messages_;
};

// JSON Lines: one object per sample ("kind": "sample"), then one per gate and
// operation ("kind": "summary").
class JsonReport : public Report {
 public:
  explicit JsonReport(std::FILE *out) : out_(out) {}
  void Begin(const SessionInfo &) override {}
  void Add(const Sample &sample) override {
    json object = {{"kind", "sample"},
                   {"time", IsoTime(sample.time)},
                   {"round", sample.round},
                   {"gate", sample.gate->address},
                   {"type", zyltorm::TypeName(sample.gate->type)},
                   {"op", OperationName(sample.op)},
                   {"result", sample.interrupted ? json(nullptr) : json(sample.result)},
                   {"status", sample.Status()},
                   {"latency_ms", Rounded(sample.latencyMs, 3)}};
    // The "block" key appears only for composite gates.
    if (sample.gate->IsBlock()) object["block"] = sample.gate->blockSize;
    // No values give null; a block always gives an array, even with one value; a single gate gives
    // a bare number or string.
    if (sample.values.empty()) {
      object["value"] = nullptr;
    } else if (sample.gate->IsBlock()) {
      json values = json::array();
      for (const auto &value : sample.values) values.push_back(JsonValue(value));
      object["value"] = values;
    } else {
      object["value"] = JsonValue(sample.values[0]);
    }
    // "reason" appears only on failed or interrupted samples.
    if (sample.result != 0 || sample.interrupted) object["reason"] = sample.reason;
    // With the replace handler, text that is not valid UTF-8 is written with U+FFFD in place of
    // the bad bytes, where dump would otherwise throw.
    PutLine(out_, object.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  void End(const Statistics &stats) override {
    for (const auto &gate : stats.All()) {
      json errors = json::object();
      // JSON object keys must be strings, so each result code becomes its decimal text, e.g. "2":
      // 3.
      for (const auto &[result, count] : gate.errors) errors[std::to_string(result)] = count;
      json object = {{"kind", "summary"},
                     {"gate", gate.gate->address},
                     {"type", zyltorm::TypeName(gate.gate->type)},
                     {"op", OperationName(gate.op)},
                     {"samples", gate.samples},
                     {"successes", gate.successes},
                     {"errors", errors},
                     {"interrupted", gate.interrupted},
                     {"loss_percent", Rounded(gate.LossPercent(), 2)},
                     {"latency_ms",
                      {{"min", Rounded(gate.MinMs(), 3)},
                       {"median", Rounded(gate.MedianMs(), 3)},
                       {"max", Rounded(gate.MaxMs(), 3)}}},
                     {"transactions_per_s", Rounded(gate.Rate(), 2)}};
      PutLine(out_, object.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }

 private:
  std::FILE *out_;
};

}  // namespace

const char *OperationName(Operation op) { return op == Operation::Read ? "read" : "write"; }

// Known driver results get a name; any other code is shown by number, e.g. "result 7".
std::string StatusName(int32_t result) {
  switch (result) {
    case ZYL_OK: return "ok";
    case ZYL_FAILED: return "refused";
    case ZYL_COMM_ERROR: return "comm error";
    default: return "result " + std::to_string(result);
  }
}

double GateStats::LossPercent() const {
  // For example, 3 errors in 40 samples give 7.5. Interrupted samples are not in samples, so they
  // count as neither loss nor success.
  return samples == 0 ? 0.0 : 100.0 * static_cast<double>(Errors()) / static_cast<double>(samples);
}

double GateStats::MinMs() const {
  return latenciesMs.empty() ? 0.0 : *std::min_element(latenciesMs.begin(), latenciesMs.end());
}

double GateStats::MaxMs() const {
  return latenciesMs.empty() ? 0.0 : *std::max_element(latenciesMs.begin(), latenciesMs.end());
}

// The median works on a copy, so latenciesMs keeps its order of arrival. For example, {5,1,3,2}
// sorts to {1,2,3,5}, giving (2+3)/2 = 2.5.
double GateStats::MedianMs() const {
  if (latenciesMs.empty()) return 0.0;
  std::vector<double> sorted = latenciesMs;
  std::sort(sorted.begin(), sorted.end());
  const size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The rate uses the summed latency, not the wall time, so pauses between rounds do not lower it:
// 20 samples taking 500 ms in all give 40 per second.
double GateStats::Rate() const { return busyMs <= 0 ? 0.0 : 1000.0 * static_cast<double>(samples) / busyMs; }

void Statistics::Add(const Sample &sample) {
  // Matching uses the gate pointer, so two Gate objects with the same address are counted apart.
  auto it = std::find_if(stats_.begin(), stats_.end(),
                         [&](const GateStats &s) { return s.gate == sample.gate && s.op == sample.op; });
  if (it == stats_.end()) {
    stats_.push_back(GateStats{});
    // push_back may reallocate stats_, so the iterator is taken again from the new end.
    it = stats_.end() - 1;
    it->gate = sample.gate;
    it->op = sample.op;
  }
  // An interrupted sample leaves before its latency is stored, so it affects neither the latency
  // figures nor the rate.
  if (sample.interrupted) {
    ++it->interrupted;
    return;
  }
  ++it->samples;
  // Any non-zero result, whatever its value, counts as an error under its own code.
  if (sample.result == 0)
    ++it->successes;
  else
    ++it->errors[sample.result];
  it->latenciesMs.push_back(sample.latencyMs);
  it->busyMs += sample.latencyMs;
}

uint64_t Statistics::Samples() const {
  uint64_t total = 0;
  for (const auto &gate : stats_) total += gate.samples;
  return total;
}

uint64_t Statistics::Errors() const {
  uint64_t total = 0;
  for (const auto &gate : stats_) total += gate.Errors();
  return total;
}

// True as soon as any gate or operation has recorded this result among its errors.
bool Statistics::Saw(int32_t result) const {
  for (const auto &gate : stats_)
    if (gate.errors.count(result) != 0) return true;
  return false;
}

std::vector<std::string> SummaryLines(const GateStats &stats) {
  std::vector<std::string> lines;
  lines.push_back("--- " + stats.gate->Label() + " " + OperationName(stats.op) + " ---");
  std::string counts = Format("%llu samples, %llu ok, %llu errors", static_cast<unsigned long long>(stats.samples),
                              static_cast<unsigned long long>(stats.successes),
                              static_cast<unsigned long long>(stats.Errors()));
  // The breakdown is added only when there was at least one error.
  if (!stats.errors.empty()) counts += " (" + ErrorBreakdown(stats) + ")";
  if (stats.interrupted != 0) counts += Format(", %llu interrupted", static_cast<unsigned long long>(stats.interrupted));
  lines.push_back(counts + Format(", %.1f%% loss", stats.LossPercent()));
  // With no finished samples, e.g. when every sample was interrupted, there is no latency to show,
  // so the line is left out.
  if (stats.samples != 0)
    lines.push_back(Format("latency min/median/max = %.3f/%.3f/%.3f ms, %.1f transactions/s", stats.MinMs(),
                           stats.MedianMs(), stats.MaxMs(), stats.Rate()));
  return lines;
}

// The table and JSON forms write their summaries to out, so they take no message stream.
std::unique_ptr<Report> MakeReport(OutputMode mode, std::FILE *out, std::FILE *messages) {
  switch (mode) {
    case OutputMode::Quiet: return std::make_unique<QuietReport>(out, messages);
    case OutputMode::Csv: return std::make_unique<CsvReport>(out, messages);
    case OutputMode::Json: return std::make_unique<JsonReport>(out);
    case OutputMode::Table: break;
  }
  // Table is also what any OutputMode value outside the named cases falls back to.
  return std::make_unique<TableReport>(out);
}

}  // namespace zylpoll
