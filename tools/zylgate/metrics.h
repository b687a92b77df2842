// /metrics in the Prometheus text format (version 0.0.4).
#pragma once

#include <string>

#include "history.h"
#include "live_state.h"
#include "mqtt_client.h"
#include "store.h"

namespace zylgate {

// mqtt: none when no broker is configured.
std::string RenderMetrics(const LiveState &state, const Store &store, const SampleBus &bus, const MqttClient *mqtt);

}  // namespace zylgate
