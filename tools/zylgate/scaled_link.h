// The boundary between the instrument's counts and engineering values: a
// LineLink that hands reads up scaled (the count kept in Outcome::raw) and
// writes down in counts, for the gates whose metadata converts. Every part
// above it, every output and the history, sees engineering values only.
#pragma once

#include <memory>
#include <vector>

#include "config.h"
#include "line_link.h"

namespace zylgate {

class ScaledLink : public LineLink {
 public:
  ScaledLink(std::unique_ptr<LineLink> link, const LineConfig &line);

  bool Open(std::string *error) override { return link_->Open(error); }
  std::string DeviceIdentity() const override { return link_->DeviceIdentity(); }
  Outcome Read(size_t gate) override;
  // The value was checked by RawOfEngineering (RefuseValue) before.
  Outcome Write(size_t gate, const nlohmann::json &value) override;

 private:
  struct Gate {
    GateMeta meta;
    GateKind kind;
    uint32_t block;
  };
  std::unique_ptr<LineLink> link_;
  std::vector<Gate> gates_;
};

// The line's link, scaled where a gate asks for it.
std::unique_ptr<LineLink> ScaledLinkOf(std::unique_ptr<LineLink> link, const LineConfig &line);

}  // namespace zylgate
