// What every output that keeps a connection to an MQTT broker of its own does
// alike (the JSON topics' client, the Sparkplug B node): a libmosquitto
// handle set up from the configuration with its last will, the texts of its
// errors, and the back-off between attempts.
#pragma once

#include <chrono>
#include <string>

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
std::string SecondsText(std::chrono::steady_clock::duration duration);

// The pause before the next attempt: from kFirst, doubling up to kMax, each a
// little earlier or later than that says, so that the gateways of a plant do
// not all come back to a restarted broker at once.
class BrokerBackOff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{60};

  std::chrono::steady_clock::duration Next();
  void Reset() { current_ = {}; }
  std::chrono::steady_clock::duration Current() const { return current_; }
  // "trying again in 2 s, then less often, up to every 60 s"
  std::string Text() const;

 private:
  std::chrono::steady_clock::duration current_{0};
};

}  // namespace zylgate
