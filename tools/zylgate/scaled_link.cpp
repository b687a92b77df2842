/*
 * Wraps a line's LineLink so that gates whose metadata converts read as engineering values and
 * write as counts, while other gates pass straight through. The constructor copies each gate's
 * meta, settled kind and block into gates_ in line order, so a gate index means the same in both
 * links. ScaledLinkOf adds the wrapper only when at least one gate converts.
 */
#include "scaled_link.h"

#include <utility>


namespace zylgate {
namespace {

// The type as the driver's check settled it.
GateKind KindOfSettled(const GateConfig &gate) {
  GateKind kind = GateKind::Float;
  KindFromName(gate.type, &kind);
  return kind;
}

}  // namespace

ScaledLink::ScaledLink(std::unique_ptr<LineLink> link, const LineConfig &line) : link_(std::move(link)) {
  for (const auto &gate : line.gates) gates_.push_back(Gate{gate.meta, KindOfSettled(gate), gate.block});
}

Outcome ScaledLink::Read(size_t gate) {
  Outcome outcome = link_->Read(gate);
  const Gate &config = gates_[gate];
  if (outcome.value.is_null() || !config.meta.Converts(config.kind)) return outcome;
  nlohmann::json engineering = EngineeringOf(config.meta, config.kind, outcome.value);
  // The count moves into raw only when scaling changed the value, so raw stays null where the two
  // are equal.
  if (engineering != outcome.value) outcome.raw = std::exchange(outcome.value, std::move(engineering));
  return outcome;
}

Outcome ScaledLink::Write(size_t gate, const nlohmann::json &value) {
  const Gate &config = gates_[gate];
  if (!config.meta.Converts(config.kind)) return link_->Write(gate, value);
  nlohmann::json raw;
  std::string error;
  if (!RawOfEngineering(config.meta, config.kind, config.block, value, &raw, &error))
    return Outcome::Failed(1, "value refused before the line: " + error);
  return link_->Write(gate, raw);
}

std::unique_ptr<LineLink> ScaledLinkOf(std::unique_ptr<LineLink> link, const LineConfig &line) {
  for (const auto &gate : line.gates)
    if (gate.meta.Converts(KindOfSettled(gate))) return std::make_unique<ScaledLink>(std::move(link), line);
  return link;
}

}  // namespace zylgate
