// /metrics in the Prometheus text format (version 0.0.4), from plain values:
// the live state's snapshots and the counters each part copied out.
#pragma once

#include <string>
#include <vector>

#include "gateway_stats.h"
#include "live_state.h"

namespace zylgate {

std::string RenderMetrics(const GatewayStats &stats, const std::vector<LineSnapshot> &lines,
                          const std::vector<GateSnapshot> &gates);

}  // namespace zylgate
