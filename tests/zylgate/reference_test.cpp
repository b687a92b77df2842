// The reference pages against the code they describe, so that neither drifts
// from the other: the tables and keys that zylgate.toml(5),
// docs/zylgate/configuration.md and the installed example show are those the
// reader takes (ConfigKeys, which it refuses any other by), and each of them
// is read; the metrics docs/zylgate/metrics.md lists, with their types and
// labels, are those /metrics gives, and the dashboard and the alert rules ask
// for no other.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "metrics.h"

namespace zylgate {
namespace {

using Keys = std::map<std::string, std::set<std::string>>;

std::string SourceFile(const std::string &relative) {
  std::ifstream file(std::string(ZYL_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(file) << "cannot read " << relative;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A table as its parent holds it: [[line.gate]] is the key "gate" of "line",
// [gateway] the key "gateway" of the top level "".
void AddTable(Keys *keys, const std::string &table) {
  (*keys)[table];
  const size_t dot = table.rfind('.');
  if (dot == std::string::npos) (*keys)[""].insert(table);
  else (*keys)[table.substr(0, dot)].insert(table.substr(dot + 1));
}

// The man page: a table is a section .SH "[name]" or .SH "[[name]]", a key
// the tag of a .TP or .TQ entry in it, given as `.B key`.
Keys ManPageKeys(const std::string &page) {
  static const std::regex kTable(R"re(^\.SH "(\[\[?)([a-z_.]+)(\]\]?)"$)re");
  static const std::regex kKey(R"(^\.B ([a-z_]+)$)");
  Keys keys;
  std::string table;
  bool inTable = false, tag = false;
  for (const std::string &line : Lines(page)) {
    std::smatch match;
    if (line.rfind(".SH", 0) == 0) {
      inTable = std::regex_match(line, match, kTable);
      if (inTable) AddTable(&keys, table = match[2]);
      tag = false;
    } else if (inTable && (line == ".TP" || line == ".TQ")) {
      tag = true;
    } else if (tag) {
      tag = false;
      if (std::regex_match(line, match, kKey)) keys[table].insert(match[1]);
      else ADD_FAILURE() << "zylgate.toml.5: [" << table << "]: an entry's tag is not `.B key`: " << line;
    }
  }
  return keys;
}

// The Markdown page: a table is a heading holding `[name]` or `[[name]]`,
// a key the first cell of a row of the table below it, `key`.
Keys MarkdownKeys(const std::string &page) {
  static const std::regex kTable(R"(^#+ .*`\[\[?([a-z_.]+)\]\]?`.*$)");
  static const std::regex kKey(R"(^\| `([a-z_]+)` \|.*)");
  Keys keys;
  std::string table;
  for (const std::string &line : Lines(page)) {
    std::smatch match;
    if (line.rfind("#", 0) == 0) {
      table = std::regex_match(line, match, kTable) ? std::string(match[1]) : "";
      if (!table.empty()) AddTable(&keys, table);
    } else if (!table.empty() && std::regex_match(line, match, kKey)) {
      keys[table].insert(match[1]);
    }
  }
  return keys;
}

std::string Listed(const std::set<std::string> &names) {
  std::string text;
  for (const auto &name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none)" : text;
}

// Table by table, what one side has that the other lacks.
void ExpectSameKeys(const Keys &documented, const std::string &where) {
  const Keys &accepted = ConfigKeys();
  std::set<std::string> tables;
  for (const auto &[table, keys] : accepted) tables.insert(table);
  for (const auto &[table, keys] : documented) tables.insert(table);
  for (const std::string &table : tables) {
    const auto a = accepted.find(table), d = documented.find(table);
    const std::set<std::string> none;
    const std::set<std::string> &taken = a == accepted.end() ? none : a->second;
    const std::set<std::string> &shown = d == documented.end() ? none : d->second;
    std::set<std::string> undocumented, unknown;
    for (const auto &key : taken)
      if (!shown.count(key)) undocumented.insert(key);
    for (const auto &key : shown)
      if (!taken.count(key)) unknown.insert(key);
    EXPECT_TRUE(undocumented.empty()) << where << ": [" << table << "] does not document " << Listed(undocumented);
    EXPECT_TRUE(unknown.empty()) << where << ": [" << table << "] documents what the reader refuses: "
                                 << Listed(unknown);
  }
}

TEST(ConfigurationReference, TheManualPageDocumentsEveryKeyTheReaderTakesAndNoOther) {
  ExpectSameKeys(ManPageKeys(SourceFile("man/zylgate.toml.5")), "man/zylgate.toml.5");
}

TEST(ConfigurationReference, TheMarkdownPageDocumentsEveryKeyTheReaderTakesAndNoOther) {
  ExpectSameKeys(MarkdownKeys(SourceFile("docs/zylgate/configuration.md")), "docs/zylgate/configuration.md");
}

// The checks themselves find a key missing or one too many.
TEST(ConfigurationReference, TheComparisonFindsAKeyMissingAndAKeyTooMany) {
  Keys keys = ConfigKeys();
  keys["modbus"].erase("word_order");
  keys["line.gate"].insert("intervall_ms");
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                          &failures);
    ExpectSameKeys(keys, "page");
  }
  ASSERT_EQ(failures.size(), 2);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("[line.gate] documents what the reader refuses: intervall_ms"),
            std::string::npos);
  EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("[modbus] does not document word_order"),
            std::string::npos);
}

// The installed example shows every table, and within it every key (a
// commented setting, or named in a comment where it cannot be one).
TEST(ConfigurationReference, TheInstalledExampleShowsEveryTableAndKey) {
  static const std::regex kTable(R"(^[#\s]*\[\[?([a-z_.]+)\]\]?\s*(#.*)?$)");
  std::map<std::string, std::string> sections;  // table -> its text
  std::string table;
  for (const std::string &line : Lines(SourceFile("tools/zylgate/zylgate.toml"))) {
    std::smatch match;
    if (std::regex_match(line, match, kTable)) table = match[1];
    else if (!table.empty()) sections[table] += line + "\n";
  }
  for (const auto &[name, keys] : ConfigKeys()) {
    if (name.empty()) continue;
    ASSERT_TRUE(sections.count(name)) << "the example has no [" << name << "]";
    for (const std::string &key : keys) {
      if (ConfigKeys().count(name + "." + key)) continue;  // a table of its own
      EXPECT_TRUE(std::regex_search(sections[name], std::regex("\\b" + key + "\\b")))
          << "the example's [" << name << "] does not show " << key;
    }
  }
}

// Each key the reader takes is read: a value of no type any key takes is
// refused at its own line, never passed over in silence.
TEST(ConfigurationReference, EveryKeyTheReaderTakesIsRead) {
  // A file that holds together, every table with what it needs.
  const std::map<std::string, std::map<std::string, std::string>> base = {
      {"gateway", {}},
      {"mqtt", {{"broker", "\"mqtt://127.0.0.1\""}}},
      {"sparkplug", {{"group_id", "\"g\""}, {"broker", "\"mqtt://127.0.0.1\""}}},
      {"modbus", {}},
      {"line", {{"name", "\"l1\""}, {"port", "\"/tmp/zg-none\""}}},
      {"line.gate", {{"name", "\"pv\""}, {"address", "\"01 PVF\""}}},
  };
  const std::string bad = "[[1]]";
  const std::string path = ::testing::TempDir() + "zylgate_reference_" + std::to_string(getpid()) + ".toml";
  for (const auto &[table, keys] : ConfigKeys())
    for (const std::string &key : keys) {
      // The file with key = [[1]] in table, and the line it stands on.
      std::string text;
      uint32_t lineNumber = 0, at = 0;
      const auto put = [&](const std::string &line) {
        text += line + "\n";
        ++lineNumber;
      };
      if (table.empty()) put(key + " = " + bad), at = lineNumber;
      for (const auto &[name, values] : base) {
        if (table.empty() && (name == key || name.rfind(key + ".", 0) == 0)) continue;
        if (name == table + "." + key) continue;
        put(name.rfind("line", 0) == 0 ? "[[" + name + "]]" : "[" + name + "]");
        for (const auto &[k, v] : values)
          if (!(name == table && k == key)) put(k + " = " + v);
        if (name == table) put(key + " = " + bad), at = lineNumber;
      }
      std::ofstream(path) << text;
      std::vector<std::string> errors;
      ReadConfig(path, &errors);
      const std::string where = path + ":" + std::to_string(at) + ":";
      bool refused = false;
      for (const auto &error : errors) refused = refused || error.rfind(where, 0) == 0;
      EXPECT_TRUE(refused) << "[" << table << "] " << key << " = " << bad << " passed over:\n"
                           << text << "errors: " << Listed({errors.begin(), errors.end()});
    }
  std::remove(path.c_str());
}

// Every family /metrics can give: each part present, a line and a gate.
std::string EveryFamily() {
  GatewayStats stats;
  stats.mqtt.emplace();
  stats.sparkplug.emplace();
  stats.modbus.emplace();
  stats.modbus->requests[{3, 0}] = 1;
  LineSnapshot line;
  line.name = "l1";
  line.stationBackOff["01"] = 0;
  GateSnapshot gate;
  gate.name = "pv";
  gate.line = "l1";
  gate.kind = GateKind::Float;
  gate.value = 1.5;
  gate.quality = "good";
  gate.transactions[{"read", 0}] = 1;
  return RenderMetrics(stats, {line}, {gate});
}

struct Family {
  std::string type;
  std::set<std::string> labels;
  bool operator==(const Family &other) const { return type == other.type && labels == other.labels; }
};

std::ostream &operator<<(std::ostream &out, const Family &family) {
  return out << family.type << " {" << Listed(family.labels) << "}";
}

// The families of a text in the exposition format, by their # TYPE lines,
// with the labels of their samples.
std::map<std::string, Family> RenderedFamilies(const std::string &text) {
  static const std::regex kType(R"(^# TYPE (\S+) (\S+)$)");
  static const std::regex kLabel(R"(([a-z_]+)=")");
  std::map<std::string, Family> families;
  std::string family;
  for (const std::string &line : Lines(text)) {
    std::smatch match;
    if (std::regex_match(line, match, kType)) {
      families[family = match[1]].type = match[2];
    } else if (!line.empty() && line[0] != '#') {
      const size_t brace = line.find('{');
      if (brace == std::string::npos) continue;
      const std::string labels = line.substr(brace, line.find('}') - brace);
      for (std::sregex_iterator i(labels.begin(), labels.end(), kLabel), end; i != end; ++i)
        families[family].labels.insert((*i)[1]);
    }
  }
  return families;
}

// The page's rows: | `name` | type | `label`, `label` | meaning |
std::map<std::string, Family> DocumentedFamilies(const std::string &page) {
  static const std::regex kRow(R"(^\| `(zylgate_[a-z_]+)` \| ([a-z]+) \|([^|]*)\|.*$)");
  static const std::regex kLabel(R"(`([a-z_]+)`)");
  std::map<std::string, Family> families;
  for (const std::string &line : Lines(page)) {
    std::smatch match;
    if (!std::regex_match(line, match, kRow)) continue;
    Family &family = families[match[1]];
    family.type = match[2];
    const std::string labels = match[3];
    for (std::sregex_iterator i(labels.begin(), labels.end(), kLabel), end; i != end; ++i)
      family.labels.insert((*i)[1]);
  }
  return families;
}

TEST(MetricsReference, ThePageListsEveryFamilyWithItsTypeAndLabelsAndNoOther) {
  const auto rendered = RenderedFamilies(EveryFamily());
  const auto documented = DocumentedFamilies(SourceFile("docs/zylgate/metrics.md"));
  ASSERT_GT(rendered.size(), 40u);
  for (const auto &[name, family] : rendered) {
    const auto found = documented.find(name);
    if (found == documented.end()) ADD_FAILURE() << "docs/zylgate/metrics.md lacks " << name;
    else EXPECT_EQ(found->second, family) << name;
  }
  for (const auto &[name, family] : documented)
    EXPECT_TRUE(rendered.count(name)) << "docs/zylgate/metrics.md lists " << name << ", which /metrics never gives";
}

// The family a series belongs to: a histogram's series are its name with
// _bucket, _sum or _count.
std::string FamilyOf(const std::string &series, const std::map<std::string, Family> &families) {
  static const std::regex kHistogramSeries("(.+)_(bucket|sum|count)");
  std::smatch match;
  if (std::regex_match(series, match, kHistogramSeries) && families.count(match[1]) &&
      families.at(match[1]).type == "histogram")
    return match[1];
  return series;
}

TEST(MetricsReference, TheDashboardAndTheAlertRulesAskOnlyForMetricsThatExist) {
  const auto rendered = RenderedFamilies(EveryFamily());
  static const std::regex kName(R"(zylgate_[a-z_]+)");
  for (const char *file : {"docs/zylgate/grafana-dashboard.json", "docs/zylgate/alerts.yml"}) {
    const std::string text = SourceFile(file);
    size_t names = 0;
    for (std::sregex_iterator i(text.begin(), text.end(), kName), end; i != end; ++i, ++names)
      EXPECT_TRUE(rendered.count(FamilyOf(i->str(), rendered)))
          << file << " asks for " << i->str() << ", which /metrics never gives";
    EXPECT_GT(names, 5u) << file;
  }
}

}  // namespace
}  // namespace zylgate
