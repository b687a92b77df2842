// What every output that keeps a connection to an MQTT broker of its own does
// alike (the JSON topics' client, the Sparkplug B node): a libmosquitto
// handle set up from the configuration with its last will, the texts of its
// errors, and the wait between attempts.
#pragma once

#include <chrono>
#include <string>

#include "back_off.h"
#include "config.h"

struct mosquitto;

namespace zylgate {

struct BrokerWill {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = false;
};

// Once per process, before the first handle.
void InitBrokerLibrary();

// A new handle of config's client id, `owner` handed to its callbacks, with
// the protocol, window, credentials, TLS and the will set; null when
// libmosquitto cannot make one. The caller sets the callbacks and frees it.
mosquitto *NewBrokerHandle(const MqttConfig &config, size_t window, const BrokerWill &will, void *owner, int *rc);

// libmosquitto's code in words, without a trailing full stop.
std::string BrokerErrorText(int rc);

// A connection that is not accepted within this long is given up and tried again.
inline constexpr std::chrono::seconds kBrokerConnectWait{30};

// The wait between attempts to reach the broker: 1 s, doubling up to 60 s,
// each a little earlier or later than the doubling says, so that the
// gateways of a plant do not all come back to a restarted broker at once.
BackOff BrokerRetry();

}  // namespace zylgate
