// The gateway's configuration: what it serves, where it stores, and which gates
// it polls on which lines. Read from TOML; every error names file:line:column.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gate_meta.h"

namespace zylgate {

// Where a setting stood in its file, for messages at start-up.
struct Source {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string Text() const;  // "file:line:column"
};

struct GateConfig {
  std::string name;
  std::string address;
  std::string type;  // empty: inferred from the address as zylpoll infers it
  uint32_t block = 0;  // composite block size; 0: the gate on its own
  std::chrono::milliseconds interval{1000};
  double deadband = 0;
  bool writable = false;
  GateMeta meta;
  std::optional<uint16_t> modbus;  // its first Modbus address; none: placed by the automatic map
  uint32_t modbusRegisters = 0;    // a text's registers (2 characters each); 0: as many as it can hold
  Source source;
  Source addressSource;
  Source numberSource;  // the first of scale, offset, min, max, decimals, signed; empty when none
};

struct LineConfig {
  std::string name;
  std::string port;
  std::string settings = "9600-7E1";
  uint32_t timeoutMs = 500;
  // A write to a station that is backed off (silent): refused at once, nothing
  // sent (the default: a silent station costs the line a full time-out cycle
  // per try), or tried once, as its probe would be.
  bool tryWritesToSilent = false;
  std::optional<uint8_t> modbusUnitId;  // none: the gateway's unit_id, else the line's position from 1
  Source modbusUnitIdSource;
  std::vector<GateConfig> gates;
  Source source;
  Source portSource;
  Source settingsSource;
};

// The broker the gateway publishes to and takes writes from.
struct MqttConfig {
  std::string broker;  // as written: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  std::string host;
  uint16_t port = 1883;
  bool tls = false;
  std::string clientId;  // default: "zylgate-" and the gateway's name
  std::string username;
  std::string password;
  std::string caFile;    // empty with TLS: the system's certificates
  std::string certFile;  // client certificate and its key, optional
  std::string keyFile;
  std::string topicPrefix = "zylgate";
  // The topic levels below which an MQTT 5 write request's response topic may
  // lie (without the closing '/'); empty: a reply goes only to the request's
  // own result topic.
  std::string replyPrefix;
  int qos = 1;
  std::chrono::seconds keepAlive{60};
  int protocol = 5;  // 5, or 4 for MQTT 3.1.1
};

// The gateway as a Sparkplug B edge node: one device per line.
struct SparkplugConfig {
  // Its own connection: the broker settings given in [sparkplug], else
  // [mqtt]'s, with a client id of its own (its last will is its death).
  MqttConfig broker;
  std::string groupId;
  std::string edgeNodeId;     // default: the gateway's name
  std::string primaryHostId;  // empty: publish whatever hosts are online
};

// The Modbus TCP server. Modbus has no authentication: whoever reaches the
// address reads and writes, so it listens on loopback unless told otherwise.
struct ModbusConfig {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 5020;  // 502 needs CAP_NET_BIND_SERVICE
  std::optional<uint8_t> unitId;  // one unit for the whole gateway; none: one per line
  Source unitIdSource;
  bool highWordFirst = true;  // word_order "big"; "little" puts the low word first
  uint32_t maxConnections = 64;
  // A quarter of the default in all: room for a SCADA host's several
  // pollers, while one address alone can never fill the server.
  uint32_t maxConnectionsPerClient = 16;
  std::chrono::seconds idleTimeout{60};
  // How long a write may wait for its line to take it; then it is never sent
  // and answers 0x06 (busy). Once taken, the driver's transaction bounds the rest.
  std::chrono::milliseconds writeWait{1000};
};

struct GatewayConfig {
  std::string name = "zylgate";
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
  std::string database = "zylgate.db";
  uint32_t retentionDays = 30;  // 0: keep every sample
  std::chrono::seconds heartbeat{60};
  bool writes = true;
  std::string token;   // empty: writes need no bearer token
  std::string driver;  // driver library or its folder; empty: lib/ beside bin/
  std::string webRoot; // static assets served at /; empty: none
  // HTTP connections beyond these are answered 503 and closed.
  uint32_t httpMaxConnections = 2048;
  uint32_t httpMaxConnectionsPerClient = 256;  // per client IP address
  std::optional<MqttConfig> mqtt;  // none: no broker
  std::optional<SparkplugConfig> sparkplug;  // none: no Sparkplug B node
  std::optional<ModbusConfig> modbus;  // none: no Modbus server
  std::vector<LineConfig> lines;
};

// Every table a configuration may hold and the keys each takes: the reader
// refuses any other, and the reference (man zylgate.toml) is checked against
// it. "" is the file's top level, "line.gate" a [[line.gate]]; a key that
// is a table itself ("gateway", a line's "gate") is among its parent's keys.
const std::map<std::string, std::set<std::string>> &ConfigKeys();

// Reads and checks the file. Relative paths in it (database, driver, web_root)
// are taken from the file's folder, so the service finds the same files
// whatever its working folder. Nothing on errors, each one line in *errors.
std::optional<GatewayConfig> LoadConfig(const std::string &path, std::vector<std::string> *errors);
// The same, but what could be read is returned also with errors (nothing only
// when the file is no TOML at all), so that the driver's checks of it can be
// reported at once with the rest.
std::optional<GatewayConfig> ReadConfig(const std::string &path, std::vector<std::string> *errors);

// What a gate's metadata asks of its type, once the type is settled (given,
// or inferred by the driver from the address): scaling, limits and decimals
// only on number gates, signed only on integer ones, limits the word can hold.
void CheckGateMeta(const GateConfig &gate, std::vector<std::string> *errors);

// "host:port" ("[::1]:8080" for IPv6); a bare port keeps the host.
bool ParseListen(const std::string &text, std::string *host, uint16_t *port);

// "mqtt://host:1883", "mqtts://[::1]" (port 8883 by default), also as
// tcp:// and ssl://; fills host, port and tls.
bool ParseBroker(const std::string &uri, MqttConfig *mqtt);

// Gate and line names go into URLs, metric labels and topic names.
bool IsValidName(const std::string &name);

// Whether `topic` lies strictly below the topic levels `levels` ("a/b" holds
// "a/b/c", neither "a/b" itself nor "a/bc").
bool IsTopicBelow(const std::string &topic, const std::string &levels);

// Where Sparkplug B's topics lie, none of which a client's reply may take.
inline constexpr const char *kSparkplugNamespace = "spBv1.0";

}  // namespace zylgate
