/*
 * Parses the gateway's TOML file into a GatewayConfig. It checks each key's type, range and
 * meaning, and collects every problem as a "file:line:column: table: message" text instead of
 * stopping at the first one. ReadConfig parses the file and reads [gateway], [mqtt], [sparkplug],
 * [modbus] and each [[line]] with its [[line.gate]] tables, using one TableReader per table. It
 * then runs the checks that need the whole configuration. LoadConfig yields a configuration only
 * when none of that added an error. Relative file paths are resolved against the configuration
 * file's folder.
 */
#include "config.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <toml++/toml.h>

namespace zylgate {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

// The keys of a broker connection, [mqtt]'s and [sparkplug]'s alike.
const std::set<std::string> kBrokerKeys = {"broker",   "client_id", "username", "password",   "ca_file",
                                           "cert_file", "key_file", "qos",      "keepalive_s", "protocol"};

// Each broker table takes the shared connection keys plus its own; the set merges them, so a name
// given twice is kept once.
std::set<std::string> BrokerKeysAnd(std::initializer_list<std::string> more) {
  std::set<std::string> keys = kBrokerKeys;
  keys.insert(more);
  return keys;
}

// Reads one table of the file, checking each key's type and range, and
// collecting every problem with the position of the value (or of the table
// when a key is missing).
class TableReader {
 public:
  // The reader keeps a reference to the table, so the table must outlive it; errors are appended
  // to the caller's list, and `what` names the table in each message.
  TableReader(const toml::table &table, const std::string &file, const std::string &what,
              std::vector<std::string> *errors)
      : table_(table), file_(file), what_(what), errors_(errors) {}

  // A null node stands for a missing key, so the position given is the start of the table itself.
  Source Where(const toml::node *node) const {
    const auto &begin = (node ? node->source() : table_.source()).begin;
    return Source{file_, begin.line, begin.column};
  }

  void Fail(const toml::node *node, const std::string &message) const {
    // For example: "gw.toml:12:5: mqtt: qos must be an integer from 0 to 2".
    errors_->push_back(Where(node).Text() + ": " + what_ + ": " + message);
  }

  // Keys the table does not take (ConfigKeys) are an error: a typo must not be ignored.
  void OnlyKeys(const std::string &table) const {
    // at() throws for a table name that ConfigKeys lacks, so every name passed here needs an entry
    // there.
    const std::set<std::string> &known = ConfigKeys().at(table);
    for (const auto &[key, node] : table_)
      if (!known.count(std::string(key.str())))
        Fail(&node, "unknown key " + Quoted(std::string(key.str())));
  }

  // Writes *out only on success, so the caller's default stays when the key is absent or refused.
  // An absent optional key is silent; an absent required key is reported at the table's start.
  bool String(const char *key, std::string *out, bool required = false) const {
    const toml::node *node = table_.get(key);
    if (!node) {
      if (required) Fail(nullptr, std::string("missing ") + key + " (a text)");
      return false;
    }
    if (!node->is_string() || node->as_string()->get().empty()) {
      Fail(node, std::string(key) + " must be a non-empty text");
      return false;
    }
    *out = node->as_string()->get();
    return true;
  }

  // The value is cast to T only after the range check, so T must hold every value from min to max.
  // An absent key is not an error: it returns false and leaves *out alone. For example, qos = 3
  // with range 0..2 is reported and the default is kept.
  template <typename T>
  bool Integer(const char *key, T *out, int64_t min, int64_t max, const char *unit) const {
    const toml::node *node = table_.get(key);
    if (!node) return false;
    const auto *integer = node->as_integer();
    if (!integer || integer->get() < min || integer->get() > max) {
      Fail(node, std::string(key) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max) +
                     unit);
      return false;
    }
    *out = static_cast<T>(integer->get());
    return true;
  }

  // Only a TOML boolean is taken; 1 or "true" are reported.
  bool Bool(const char *key, bool *out) const {
    const toml::node *node = table_.get(key);
    if (!node) return false;
    if (!node->is_boolean()) {
      Fail(node, std::string(key) + " must be true or false");
      return false;
    }
    *out = node->as_boolean()->get();
    return true;
  }

  // Any finite number, integer or not.
  bool Number(const char *key, double *out) const {
    const toml::node *node = table_.get(key);
    if (!node) return false;
    std::optional<double> value;
    if (node->is_floating_point()) value = node->as_floating_point()->get();
    else if (node->is_integer()) value = static_cast<double>(node->as_integer()->get());
    // A key of another type leaves value empty and is reported here too; NaN, infinities and
    // magnitudes beyond 1e300 are refused alike.
    if (!value || !std::isfinite(*value) || std::fabs(*value) > 1e300) {
      Fail(node, std::string(key) + " must be a finite number");
      return false;
    }
    *out = *value;
    return true;
  }

  // Like Number, but with 0 as the lower bound.
  bool NonNegativeNumber(const char *key, double *out) const {
    const toml::node *node = table_.get(key);
    if (!node) return false;
    double value = 0;
    if (node->is_floating_point()) value = node->as_floating_point()->get();
    else if (node->is_integer()) value = static_cast<double>(node->as_integer()->get());
    else value = -1e308;
    // Any type other than float or integer was given a large negative value above, so this one
    // check reports it as well. NaN fails !(value >= 0).
    if (!(value >= 0) || value > 1e300) {
      Fail(node, std::string(key) + " must be a number of 0 or more");
      return false;
    }
    *out = value;
    return true;
  }

  // An array of tables under key; false with an error when it is something else.
  const toml::array *Tables(const char *key) const {
    const toml::node *node = table_.get(key);
    if (!node) return nullptr;
    const toml::array *array = node->as_array();
    // A plain [key] table, an array of values or a mixed array all end here as errors.
    if (!array || !array->is_array_of_tables()) {
      Fail(node, std::string("[[") + key + "]] must be tables");
      return nullptr;
    }
    return array;
  }

  const toml::table &table() const { return table_; }

 private:
  const toml::table &table_;
  std::string file_;
  std::string what_;
  std::vector<std::string> *errors_;
};

// For example, folder /etc/zylgate and "data/../db.sqlite" give /etc/zylgate/db.sqlite; empty and
// absolute paths pass unchanged.
std::string FromFolder(const fs::path &folder, const std::string &path) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (folder / path).lexically_normal().string();
}

// Every key here is optional: a missing or refused value leaves config's default in place.
void ReadGateway(const TableReader &reader, const fs::path &folder, GatewayConfig *config) {
  reader.OnlyKeys("gateway");
  reader.String("name", &config->name);
  // Runs even when name is absent or refused, checking whatever config->name then holds; a null
  // node puts the error at the table's start.
  if (!IsValidName(config->name)) reader.Fail(reader.table().get("name"), "name may hold only A-Z a-z 0-9 _ . -");
  std::string listen;
  // A listen text that is read but does not parse is reported; host and port may then hold partly
  // written values, but the error already rejects the file.
  if (reader.String("listen", &listen) && !ParseListen(listen, &config->listenHost, &config->listenPort))
    reader.Fail(reader.table().get("listen"), "listen must be HOST:PORT, e.g. 127.0.0.1:8080");
  if (reader.String("database", &config->database)) config->database = FromFolder(folder, config->database);
  reader.Integer("retention_days", &config->retentionDays, 0, 36500, " (0 keeps every sample)");
  int64_t heartbeat = 0;
  // The seconds are stored only when accepted, so a refused heartbeat_s keeps the default.
  if (reader.Integer("heartbeat_s", &heartbeat, 1, 86400, " seconds")) config->heartbeat = std::chrono::seconds(heartbeat);
  reader.Bool("writes", &config->writes);
  reader.String("token", &config->token);
  if (reader.String("driver", &config->driver)) config->driver = FromFolder(folder, config->driver);
  if (reader.String("web_root", &config->webRoot)) config->webRoot = FromFolder(folder, config->webRoot);
  reader.Integer("max_connections", &config->httpMaxConnections, 1, 1000000, " HTTP connections");
  reader.Integer("max_connections_per_client", &config->httpMaxConnectionsPerClient, 1, 1000000,
                 " HTTP connections per client address");
}

// A topic prefix of one or more levels, none empty, no wildcard.
bool IsValidTopicPrefix(const std::string &prefix) {
  // "plant/zylgate" passes; "/plant", "plant/", "plant//a" and an empty text fail, as does
  // anything longer than 256 bytes.
  if (prefix.empty() || prefix.size() > 256 || prefix.front() == '/' || prefix.back() == '/' ||
      prefix.find("//") != std::string::npos)
    return false;
  // The MQTT wildcards and control characters below 0x20 are refused in every level.
  for (char c : prefix)
    if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The connection's settings, as [mqtt] and [sparkplug] take them.
void ReadBroker(const TableReader &reader, const fs::path &folder, MqttConfig *mqtt) {
  // Each error is placed at its key's value, or at the table's start when the key is missing.
  const auto fail = [&](const char *key, const std::string &message) { reader.Fail(reader.table().get(key), message); };
  // ParseBroker also sets host, port and tls, and the file checks below read tls, so broker must
  // be read first.
  if (reader.String("broker", &mqtt->broker, true) && !ParseBroker(mqtt->broker, mqtt))
    fail("broker", "broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)");
  if (reader.String("client_id", &mqtt->clientId) && mqtt->clientId.size() > 128)
    fail("client_id", "client_id may be 128 characters at most");
  reader.String("username", &mqtt->username);
  // username was read just before, so this sees whether the same table gave one.
  if (reader.String("password", &mqtt->password) && mqtt->username.empty())
    fail("password", "a password needs a username");
  // Each file path is resolved against the folder. It is accepted only for a TLS broker and must
  // open for reading.
  for (auto [key, file] : {std::pair<const char *, std::string *>{"ca_file", &mqtt->caFile},
                           {"cert_file", &mqtt->certFile},
                           {"key_file", &mqtt->keyFile}}) {
    if (!reader.String(key, file)) continue;
    *file = FromFolder(folder, *file);
    if (!mqtt->tls) fail(key, std::string(key) + " needs a TLS broker (mqtts://)");
    else if (!std::ifstream(*file)) fail(key, std::string(key) + ": cannot read " + *file);
  }
  // Catches exactly one of the two given; the error goes to the key that was given, since the
  // other is still empty.
  if (mqtt->certFile.empty() != mqtt->keyFile.empty())
    fail(mqtt->certFile.empty() ? "key_file" : "cert_file", "a client certificate needs both cert_file and key_file");
  reader.Integer("qos", &mqtt->qos, 0, 2, "");
  int64_t keepAlive = 0;
  if (reader.Integer("keepalive_s", &keepAlive, 5, 65535, " seconds")) mqtt->keepAlive = std::chrono::seconds(keepAlive);
  std::string protocol;
  if (reader.String("protocol", &protocol)) {
    // "3.1.1" is stored as 4, the protocol level of MQTT 3.1.1; NewBrokerHandle maps 5 to version
    // 5 and any other value to 3.1.1.
    if (protocol == "5") mqtt->protocol = 5;
    else if (protocol == "3.1.1") mqtt->protocol = 4;
    else fail("protocol", "protocol must be \"5\" or \"3.1.1\"");
  }
}

// The metadata, and what contradicts itself whatever the gate's type.
void ReadGateMeta(const TableReader &reader, GateConfig *gate) {
  GateMeta &meta = gate->meta;
  const auto fail = [&](const char *key, const std::string &message) { reader.Fail(reader.table().get(key), message); };
  if (reader.String("description", &meta.description) && meta.description.size() > 256)
    fail("description", "description may be 256 bytes at most");
  if (reader.String("unit", &meta.unit) && meta.unit.size() > 32) fail("unit", "unit may be 32 bytes at most");
  // numberSource records the position of the first number key present, in this list's order. It
  // stays default (empty file) when none is given, which is how CheckGateMeta knows to skip the
  // gate.
  for (const char *key : {"scale", "offset", "min", "max", "decimals", "signed"})
    if (reader.table().get(key)) {
      gate->numberSource = reader.Where(reader.table().get(key));
      break;
    }
  if (reader.Number("scale", &meta.scale) && meta.scale == 0) fail("scale", "scale must not be 0");
  reader.Number("offset", &meta.offset);
  double limit = 0;
  // limit is reused for both keys; min and max become set only when their value is accepted.
  if (reader.Number("min", &limit)) meta.min = limit;
  if (reader.Number("max", &limit)) meta.max = limit;
  int decimals = 0;
  if (reader.Integer("decimals", &decimals, 0, 9, " digits after the point")) meta.decimals = decimals;
  reader.Bool("signed", &meta.isSigned);
  // Equal min and max pass; only min above max is an error.
  if (meta.min && meta.max && *meta.min > *meta.max) fail("min", "min is above max");
  // Reads gate->writable, so ReadGate must read writable before calling this function.
  if ((meta.min || meta.max) && !gate->writable)
    fail(meta.min ? "min" : "max", "min and max limit writes, and gate " + Quoted(gate->name) + " is not writable");
}

// Replies go below it, so it may not take in a topic any gateway or the
// Sparkplug B namespace uses. "replies/" and "replies" are one prefix.
void CheckReplyPrefix(const TableReader &reader, MqttConfig *mqtt) {
  // The prefix is edited in place: one trailing slash is dropped, so "replies/" is stored and
  // compared as "replies".
  std::string &prefix = mqtt->replyPrefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  const auto fail = [&](const std::string &message) { reader.Fail(reader.table().get("reply_prefix"), message); };
  // Two prefixes overlap when they are equal or one lies whole levels below the other: "plant" and
  // "plant/replies" overlap, "plant" and "plantx" do not.
  const auto overlaps = [&](const std::string &levels) {
    return prefix == levels || IsTopicBelow(prefix, levels) || IsTopicBelow(levels, prefix);
  };
  // Only the first problem found is reported.
  if (!IsValidTopicPrefix(prefix) || prefix.front() == '$')
    fail("reply_prefix must be topic levels without + or #, an empty level or a leading $, e.g. replies/");
  else if (overlaps(mqtt->topicPrefix))
    fail("reply_prefix " + Quoted(prefix) + " overlaps topic_prefix " + Quoted(mqtt->topicPrefix) +
         ", where the gateways publish their values and status");
  else if (overlaps(kSparkplugNamespace))
    fail("reply_prefix " + Quoted(prefix) + " overlaps the Sparkplug B namespace " + kSparkplugNamespace);
}

void ReadMqtt(const TableReader &reader, const fs::path &folder, MqttConfig *mqtt) {
  reader.OnlyKeys("mqtt");
  ReadBroker(reader, folder, mqtt);
  if (reader.String("topic_prefix", &mqtt->topicPrefix) && !IsValidTopicPrefix(mqtt->topicPrefix))
    reader.Fail(reader.table().get("topic_prefix"),
                "topic_prefix must be topic levels without + or # and without an empty level, e.g. plant/zylgate");
  // topic_prefix is read first because the overlap check compares against it.
  if (reader.String("reply_prefix", &mqtt->replyPrefix)) CheckReplyPrefix(reader, mqtt);
}

// Without a broker of its own, [sparkplug] shares [mqtt]'s settings (read before it).
void ReadSparkplug(const TableReader &reader, const fs::path &folder, const GatewayConfig &config,
                   SparkplugConfig *sparkplug) {
  reader.OnlyKeys("sparkplug");
  // A broker key makes this a connection of its own, read with the same rules as [mqtt].
  if (reader.table().get("broker")) {
    ReadBroker(reader, folder, &sparkplug->broker);
  } else if (config.mqtt) {
    // The copy includes [mqtt]'s clientId; it is cleared below, so the Sparkplug client gets its
    // own id unless client_id is given.
    sparkplug->broker = *config.mqtt;
    // Other connection keys are refused here because they would be ignored; client_id is the only
    // one that may differ.
    for (const std::string &key : kBrokerKeys)
      if (key != "client_id" && reader.table().get(key))
        reader.Fail(reader.table().get(key), key + " goes with broker; without it [sparkplug] takes [mqtt]'s settings");
    sparkplug->broker.clientId.clear();
    reader.String("client_id", &sparkplug->broker.clientId);
  } else {
    reader.Fail(nullptr, "missing broker (mqtt://HOST[:PORT] or mqtts://HOST[:PORT]), or an [mqtt] table to share");
  }
  const auto name = [&](const char *key, std::string *value, bool required) {
    if (reader.String(key, value, required) && !IsValidName(*value))
      reader.Fail(reader.table().get(key), std::string(key) + " " + Quoted(*value) + " may hold only A-Z a-z 0-9 _ . -");
  };
  // group_id is the one name that must be given.
  name("group_id", &sparkplug->groupId, true);
  // edge_node_id defaults to the gateway name, which [gateway], read earlier, has already set.
  sparkplug->edgeNodeId = config.name;
  name("edge_node_id", &sparkplug->edgeNodeId, false);
  name("primary_host_id", &sparkplug->primaryHostId, false);
  // Not the JSON client's: a second client of one id pushes the first off.
  if (sparkplug->broker.clientId.empty()) sparkplug->broker.clientId = "zylgate-" + config.name + "-sparkplug";
  // The two would push each other off for ever, each connection firing the other's will.
  if (config.mqtt && config.mqtt->broker == sparkplug->broker.broker && config.mqtt->clientId == sparkplug->broker.clientId)
    reader.Fail(reader.table().get("client_id"), "client_id " + Quoted(sparkplug->broker.clientId) +
                                                     " is [mqtt]'s too: two clients of one id on one broker push "
                                                     "each other off; give [sparkplug] a client_id of its own");
}

void ReadModbus(const TableReader &reader, ModbusConfig *modbus) {
  reader.OnlyKeys("modbus");
  // Each error is placed at its key's value, or at the table's start when the key is missing.
  const auto fail = [&](const char *key, const std::string &message) { reader.Fail(reader.table().get(key), message); };
  std::string listen;
  if (reader.String("listen", &listen) && !ParseListen(listen, &modbus->listenHost, &modbus->listenPort))
    fail("listen", "listen must be HOST:PORT, e.g. 127.0.0.1:5020");
  // Unit 0 is the broadcast address, 248 and above are reserved.
  uint8_t unit = 0;
  if (reader.Integer("unit_id", &unit, 1, 247, " (one unit for the whole gateway)")) modbus->unitId = unit;
  // Kept even when unit_id is absent, in which case it is the table's start; CheckModbusUnits
  // reads it only when unit_id was set.
  modbus->unitIdSource = reader.Where(reader.table().get("unit_id"));
  // order starts as "big", so an absent or non-text word_order means high word first.
  std::string order = "big";
  reader.String("word_order", &order);
  if (order != "big" && order != "little") fail("word_order", "word_order must be \"big\" or \"little\"");
  modbus->highWordFirst = order == "big";
  reader.Integer("max_connections", &modbus->maxConnections, 1, 10000, " Modbus connections");
  reader.Integer("max_connections_per_client", &modbus->maxConnectionsPerClient, 1, 10000,
                 " Modbus connections per client address");
  int64_t idle = 0;
  if (reader.Integer("idle_timeout_s", &idle, 1, 86400, " seconds")) modbus->idleTimeout = std::chrono::seconds(idle);
  int64_t wait = 0;
  if (reader.Integer("write_timeout_ms", &wait, 100, 60000, " ms")) modbus->writeWait = std::chrono::milliseconds(wait);
}

GateConfig ReadGate(const TableReader &reader) {
  GateConfig gate;
  // The gate table's start, which the whole-file checks report repeated names against.
  gate.source = reader.Where(nullptr);
  reader.OnlyKeys("line.gate");
  if (reader.String("name", &gate.name, true) && !IsValidName(gate.name))
    reader.Fail(reader.table().get("name"), "name " + Quoted(gate.name) + " may hold only A-Z a-z 0-9 _ . -");
  reader.String("address", &gate.address, true);
  gate.addressSource = reader.Where(reader.table().get("address"));
  if (reader.String("type", &gate.type)) {
    // An unknown type is reported and cleared, so the gate keeps an empty type.
    static const std::set<std::string> kTypes = {"float", "int16", "int32", "digital", "string"};
    if (!kTypes.count(gate.type)) {
      reader.Fail(reader.table().get("type"), "type must be float, int16, int32, digital or string");
      gate.type.clear();
    }
  }
  reader.Integer("block", &gate.block, 0, 99, " (composite block size; 0: the gate alone)");
  int64_t interval = 0;
  if (reader.Integer("interval_ms", &interval, 10, 86400000, " ms")) gate.interval = std::chrono::milliseconds(interval);
  reader.NonNegativeNumber("deadband", &gate.deadband);
  reader.Bool("writable", &gate.writable);
  // ReadGateMeta reads gate.name and gate.writable, both read above.
  ReadGateMeta(reader, &gate);
  uint16_t modbus = 0;
  if (reader.Integer("modbus", &modbus, 0, 65535, " (the gate's first Modbus address)")) gate.modbus = modbus;
  // The driver's texts hold 80 characters: 40 registers.
  reader.Integer("modbus_registers", &gate.modbusRegisters, 1, 40, " (a text's registers, 2 characters each)");
  return gate;
}

// The device a port name stands for, so that "ttyUSB0", "/dev/ttyUSB0" and a
// symlink to it count as one port.
std::string DeviceOf(const std::string &port) {
  // A name without a leading slash is taken under /dev, e.g. "ttyUSB0" becomes /dev/ttyUSB0;
  // front() needs a non-empty port, which CheckUnique ensures.
  fs::path path = port.front() == '/' ? fs::path(port) : fs::path("/dev") / port;
  std::error_code error;
  // canonical resolves symlinks but fails when the path does not exist; the normalised path is
  // compared instead, so two spellings of an absent device still match when they normalise alike.
  fs::path real = fs::canonical(path, error);
  return error ? path.lexically_normal().string() : real.string();
}

// The file name and the error list are passed on so that each [[line.gate]] gets its own reader.
LineConfig ReadLine(const TableReader &reader, const std::string &file, std::vector<std::string> *errors) {
  LineConfig line;
  line.source = reader.Where(nullptr);
  reader.OnlyKeys("line");
  if (reader.String("name", &line.name, true) && !IsValidName(line.name))
    reader.Fail(reader.table().get("name"), "name " + Quoted(line.name) + " may hold only A-Z a-z 0-9 _ . -");
  reader.String("port", &line.port, true);
  line.portSource = reader.Where(reader.table().get("port"));
  reader.String("settings", &line.settings);
  line.settingsSource = reader.Where(reader.table().get("settings"));
  // The driver keeps the time-out in units of 10 ms.
  reader.Integer("timeout_ms", &line.timeoutMs, 10, 60000, " ms (in steps of 10)");
  // Also checks the default. For example, timeout_ms = 25 is within range but reported here.
  if (line.timeoutMs % 10 != 0) reader.Fail(reader.table().get("timeout_ms"), "timeout_ms must be a multiple of 10");
  std::string silentWrites = "refuse";
  reader.String("silent_station_writes", &silentWrites);
  // A missing value keeps "refuse", so writes to a silent station are refused unless "try" is
  // given.
  if (silentWrites != "refuse" && silentWrites != "try")
    reader.Fail(reader.table().get("silent_station_writes"), "silent_station_writes must be \"refuse\" or \"try\"");
  line.tryWritesToSilent = silentWrites == "try";
  uint8_t unit = 0;
  if (reader.Integer("modbus_unit_id", &unit, 1, 247, " (the line's Modbus unit)")) line.modbusUnitId = unit;
  line.modbusUnitIdSource = reader.Where(reader.table().get("modbus_unit_id"));
  const toml::array *gates = reader.Tables("gate");
  // An empty array, or a gate key that is not tables (already reported by Tables), leaves the line
  // without gates; only a missing key adds the "no [[line.gate]]" error.
  if (!gates || gates->empty()) {
    if (!reader.table().get("gate")) reader.Fail(nullptr, "line " + Quoted(line.name) + " has no [[line.gate]]");
    return line;
  }
  for (const auto &node : *gates) {
    // Every element is a table, as Tables checked with is_array_of_tables.
    const TableReader gateReader(*node.as_table(), file, "gate", errors);
    line.gates.push_back(ReadGate(gateReader));
  }
  return line;
}

// What needs every line and gate at once: names and ports used twice.
void CheckUnique(const GatewayConfig &config, std::vector<std::string> *errors) {
  // Each map keeps the first place a name or device was seen, so every repeat is reported with
  // that first position.
  std::map<std::string, Source> lines, ports, gates;
  for (const auto &line : config.lines) {
    // Empty names, already reported as missing, are not compared.
    if (!line.name.empty() && !lines.emplace(line.name, line.source).second)
      errors->push_back(line.source.Text() + ": line: name " + Quoted(line.name) + " is already used at " +
                        lines[line.name].Text());
    if (!line.port.empty()) {
      // Ports are compared by device, so "ttyUSB0" and "/dev/ttyUSB0" on two lines count as a
      // repeat.
      const std::string device = DeviceOf(line.port);
      if (!ports.emplace(device, line.source).second)
        errors->push_back(line.source.Text() + ": line: port " + Quoted(line.port) + " is already used by the line at " +
                          ports[device].Text());
    }
    // Gate names must be unique across all lines, not only within one.
    for (const auto &gate : line.gates)
      if (!gate.name.empty() && !gates.emplace(gate.name, gate.source).second)
        errors->push_back(gate.source.Text() + ": gate: name " + Quoted(gate.name) + " is already used at " +
                          gates[gate.name].Text());
  }
}

// A gate's topic would be its line's availability topic.
void CheckMqttNames(const GatewayConfig &config, std::vector<std::string> *errors) {
  // The "status" name is only reserved when [mqtt] is configured.
  if (!config.mqtt) return;
  for (const auto &line : config.lines)
    for (const auto &gate : line.gates)
      if (gate.name == "status")
        errors->push_back(gate.source.Text() + ": gate: name 'status' is taken with [mqtt]: " +
                          "its topic is the line's availability; choose another name");
}

// [modbus] unit_id puts every line on one unit, so a line's other unit
// would be ignored. An error rather than a warning: a warning scrolls by at
// start, and the HMI would then poll a unit that is not there. A line that
// names the gateway's own unit says the same thing and stands.
void CheckModbusUnits(const GatewayConfig &config, std::vector<std::string> *errors) {
  // Only a gateway-wide unit_id can conflict; without one, each line keeps its own modbus_unit_id.
  if (!config.modbus || !config.modbus->unitId) return;
  const std::string unit = std::to_string(*config.modbus->unitId);
  for (const auto &line : config.lines)
    if (line.modbusUnitId && *line.modbusUnitId != *config.modbus->unitId)
      errors->push_back(line.modbusUnitIdSource.Text() + ": line: " + Quoted(line.name) + " has modbus_unit_id " +
                        std::to_string(*line.modbusUnitId) + ", but [modbus] unit_id = " + unit + " at " +
                        config.modbus->unitIdSource.Text() + " makes every line unit " + unit +
                        "; remove one of the two");
}

}  // namespace

// The empty name is the file's top level. Every table name that OnlyKeys is called with must have
// an entry here, or at() throws.
const std::map<std::string, std::set<std::string>> &ConfigKeys() {
  static const std::map<std::string, std::set<std::string>> kKeys = {
      {"", {"gateway", "mqtt", "sparkplug", "modbus", "line"}},
      {"gateway",
       {"name", "listen", "database", "retention_days", "heartbeat_s", "writes", "token", "driver", "web_root",
        "max_connections", "max_connections_per_client"}},
      {"mqtt", BrokerKeysAnd({"topic_prefix", "reply_prefix"})},
      {"sparkplug", BrokerKeysAnd({"group_id", "edge_node_id", "primary_host_id"})},
      {"modbus",
       {"listen", "unit_id", "word_order", "max_connections", "max_connections_per_client", "idle_timeout_s",
        "write_timeout_ms"}},
      {"line", {"name", "port", "settings", "timeout_ms", "silent_station_writes", "modbus_unit_id", "gate"}},
      {"line.gate",
       {"name", "address", "type", "block", "interval_ms", "deadband", "writable", "modbus", "modbus_registers",
        "description", "unit", "scale", "offset", "min", "max", "decimals", "signed"}},
  };
  return kKeys;
}

namespace {

// %.15g keeps at most 15 significant digits, so 0.1 prints as 0.1 rather than as its long binary
// expansion.
std::string LimitText(double limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", limit);
  return text;
}

}  // namespace

// Runs only when some number key was given (numberSource has a file) and the type names a kind; it
// stops at the first problem found.
void CheckGateMeta(const GateConfig &gate, std::vector<std::string> *errors) {
  GateKind kind = GateKind::Float;
  if (gate.numberSource.file.empty() || !KindFromName(gate.type, &kind)) return;
  const auto fail = [&](const std::string &message) {
    errors->push_back(gate.numberSource.Text() + ": gate: " + Quoted(gate.name) + " (" + gate.type + "): " + message);
  };
  const GateMeta &meta = gate.meta;
  if (!GateMeta::Numeric(kind)) return fail("scale, offset, min, max, decimals and signed apply to number gates only");
  if (meta.isSigned && kind == GateKind::Float) return fail("signed applies to int16 and int32 gates only");
  // Each limit that is set must convert to a raw value for the gate's kind through
  // RawOfEngineering; the first one that cannot is reported with that function's problem text.
  for (const auto &limit : {meta.min, meta.max}) {
    nlohmann::json raw;
    std::string problem;
    if (limit && !RawOfEngineering(GateMeta{"", meta.unit, meta.scale, meta.offset, {}, {}, {}, meta.isSigned}, kind,
                                   0, *limit, &raw, &problem))
      return fail("its limit " + LimitText(*limit) + " cannot be written: " + problem);
  }
}

// For example, "gw.toml:12:5".
std::string Source::Text() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }

// The text after the last colon is the port, so "[::1]:8080" gives host ::1 and port 8080. A text
// without a colon, like "8080", is a bare port and leaves *host untouched.
bool ParseListen(const std::string &text, std::string *host, uint16_t *port) {
  const size_t colon = text.rfind(':');
  const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
  // At most five digits keeps stoul from throwing; 65536 to 99999 are refused just below.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long number = std::stoul(portText);
  if (number > 65535) return false;
  if (colon != std::string::npos) {
    *host = text.substr(0, colon);
    // Brackets are stripped only when something lies between them.
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    // An empty host, as in ":8080", is refused.
    if (host->empty()) return false;
  }
  *port = static_cast<uint16_t>(number);
  return true;
}

// True only for a topic strictly below levels at a level boundary: "a/b" is below "a"; "ab", "a/"
// and "a" itself are not.
bool IsTopicBelow(const std::string &topic, const std::string &levels) {
  return topic.size() > levels.size() + 1 && topic.compare(0, levels.size(), levels) == 0 && topic[levels.size()] == '/';
}

bool ParseBroker(const std::string &uri, MqttConfig *mqtt) {
  struct Scheme {
    const char *prefix;
    bool tls;
    uint16_t port;
  };
  static constexpr Scheme kSchemes[] = {
      {"mqtt://", false, 1883}, {"tcp://", false, 1883}, {"mqtts://", true, 8883}, {"ssl://", true, 8883}};
  for (const Scheme &scheme : kSchemes) {
    const std::string prefix = scheme.prefix;
    if (uri.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = uri.substr(prefix.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // An IPv6 address goes in brackets, so that its colons are not taken for the port's.
    size_t hostEnd = rest.find(':');
    if (!rest.empty() && rest.front() == '[') {
      const size_t close = rest.find(']');
      if (close == std::string::npos) return false;
      mqtt->host = rest.substr(1, close - 1);
      // For "[::1]:1884", close is 4 and hostEnd 5 holds ':', giving port 1884; "[::1]" alone
      // leaves hostEnd at npos and keeps the default port.
      hostEnd = close + 1 < rest.size() ? close + 1 : std::string::npos;
      if (hostEnd != std::string::npos && rest[hostEnd] != ':') return false;
    } else {
      // Without brackets the first colon ends the host, so an unbracketed IPv6 address leaves a
      // non-numeric port and fails.
      mqtt->host = rest.substr(0, hostEnd);
    }
    mqtt->tls = scheme.tls;
    mqtt->port = scheme.port;
    if (hostEnd != std::string::npos) {
      const std::string port = rest.substr(hostEnd + 1);
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(port) > 65535)
        return false;
      mqtt->port = static_cast<uint16_t>(std::stoul(port));
    }
    // Port 0 is refused, and the host may not contain '/', '@', a space or brackets.
    return !mqtt->host.empty() && mqtt->port != 0 && mqtt->host.find_first_of("/@ []") == std::string::npos;
  }
  return false;
}

bool IsValidName(const std::string &name) {
  // A name is 1 to 64 characters.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::optional<GatewayConfig> LoadConfig(const std::string &path, std::vector<std::string> *errors) {
  // Only errors added by this call count, so the caller's list may already hold others.
  const size_t before = errors->size();
  auto config = ReadConfig(path, errors);
  if (errors->size() != before) return std::nullopt;
  return config;
}

std::optional<GatewayConfig> ReadConfig(const std::string &path, std::vector<std::string> *errors) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error &error) {
    const auto &begin = error.source().begin;
    if (begin.line == 0) errors->push_back(path + ": " + std::string(error.description()));
    else errors->push_back(Source{path, begin.line, begin.column}.Text() + ": " + std::string(error.description()));
    return std::nullopt;
  }
  const fs::path folder = fs::absolute(path).parent_path();
  GatewayConfig config;
  const TableReader top(root, path, "configuration", errors);
  top.OnlyKeys("");
  // The tables are read in this order because [sparkplug] reads config.name and config.mqtt, which
  // [gateway] and [mqtt] set first.
  if (const toml::node *gateway = root.get("gateway")) {
    if (gateway->is_table()) ReadGateway(TableReader(*gateway->as_table(), path, "gateway", errors), folder, &config);
    else top.Fail(gateway, "[gateway] must be a table");
  }
  if (const toml::node *mqtt = root.get("mqtt")) {
    // Filled before reading, so an [mqtt] that is not a table still counts as present for the
    // checks that follow.
    config.mqtt.emplace();
    if (mqtt->is_table()) ReadMqtt(TableReader(*mqtt->as_table(), path, "mqtt", errors), folder, &*config.mqtt);
    else top.Fail(mqtt, "[mqtt] must be a table");
    // Unique per broker: a second client of one id pushes the first off.
    if (config.mqtt->clientId.empty()) config.mqtt->clientId = "zylgate-" + config.name;
  }
  if (const toml::node *sparkplug = root.get("sparkplug")) {
    config.sparkplug.emplace();
    if (sparkplug->is_table())
      ReadSparkplug(TableReader(*sparkplug->as_table(), path, "sparkplug", errors), folder, config, &*config.sparkplug);
    else top.Fail(sparkplug, "[sparkplug] must be a table");
  }
  if (const toml::node *modbus = root.get("modbus")) {
    config.modbus.emplace();
    if (modbus->is_table()) ReadModbus(TableReader(*modbus->as_table(), path, "modbus", errors), &*config.modbus);
    else top.Fail(modbus, "[modbus] must be a table");
  }
  const toml::array *lines = top.Tables("line");
  if (!lines || lines->empty()) {
    if (!root.get("line")) top.Fail(nullptr, "no [[line]]: at least one line with its gates is needed");
  } else {
    for (const auto &node : *lines)
      config.lines.push_back(ReadLine(TableReader(*node.as_table(), path, "line", errors), path, errors));
  }
  // The whole-file checks run even after earlier errors, so one run lists as many problems as it
  // can.
  CheckUnique(config, errors);
  CheckMqttNames(config, errors);
  CheckModbusUnits(config, errors);
  // Returned even when errors were added; LoadConfig is the one that turns them into no
  // configuration.
  return config;
}

}  // namespace zylgate
