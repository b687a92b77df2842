/*
 * Builds the Modbus address map from the configuration, looks entries up in it and prints it as
 * JSON. BuildModbusMap numbers every gate in line-then-gate order and groups the gates by unit id.
 * A unit where only some gates have a hand-set address is reported and left out of the map. Every
 * other unit is laid out by PlaceUnit, which then sorts each table and checks it for overlaps.
 * Find relies on that sorting, and ModbusMapJson walks the finished map, turning each entry's gate
 * index back into its gate and line.
 */
#include "modbus_map.h"

#include <algorithm>
#include <map>

namespace zylgate {
namespace {

// Indexed by the ModbusTable value, so the order must match the enum's.
constexpr const char *kTableNames[kModbusTables] = {"coils", "discrete_inputs", "holding_registers",
                                                     "input_registers"};

// The driver's text cell holds 80 characters.
constexpr uint32_t kTextRegisters = 40;

// A gate with its running index and settled kind, grouped by unit before any address is chosen.
struct Placed {
  const GateConfig *gate = nullptr;
  size_t index = 0;  // in the live state
  GateKind kind = GateKind::Float;
};

// A bit is a coil when it may be written, else a discrete input. Every value
// of a word or more is a holding register; a read-only one is also an input
// register at the same address, for clients that read only those.
std::vector<ModbusTable> TablesOf(const GateConfig &gate, GateKind kind) {
  if (kind == GateKind::Digital) return {gate.writable ? ModbusTable::Coils : ModbusTable::DiscreteInputs};
  if (gate.writable) return {ModbusTable::HoldingRegisters};
  return {ModbusTable::HoldingRegisters, ModbusTable::InputRegisters};
}

uint8_t UnitOf(const GatewayConfig &config, size_t line) {
  if (config.modbus && config.modbus->unitId) return *config.modbus->unitId;
  if (config.lines[line].modbusUnitId) return *config.lines[line].modbusUnitId;
  return static_cast<uint8_t>(std::min<size_t>(line + 1, 247));
}

// Every gate of a unit placed by hand, or none.
bool CheckPlacement(uint8_t unit, const std::vector<Placed> &gates, std::vector<std::string> *errors) {
  // Passes when all or none of the unit's gates are hand-placed; otherwise each unplaced gate gets
  // its own error.
  const auto placed = std::count_if(gates.begin(), gates.end(), [](const Placed &p) { return p.gate->modbus; });
  if (placed == 0 || static_cast<size_t>(placed) == gates.size()) return true;
  for (const Placed &p : gates)
    if (!p.gate->modbus)
      errors->push_back(p.gate->source.Text() + ": gate: '" + p.gate->name + "' has no modbus address while other gates of unit " +
                        std::to_string(unit) + " have one: give every gate of the unit its address, or none (automatic map)");
  return false;
}

void CheckOverlaps(uint8_t unit, ModbusTable table, const std::vector<ModbusEntry> &entries,
                   const std::vector<const GateConfig *> &sources, std::vector<std::string> *errors) {
  // Entries arrive sorted by start, so only neighbours are compared: one at 10 with count 2 ends
  // at 12, and a next entry starting at 11 is reported.
  for (size_t i = 1; i < entries.size(); ++i) {
    const ModbusEntry &before = entries[i - 1], &entry = entries[i];
    if (entry.start >= before.End()) continue;
    const GateConfig &gate = *sources[entry.gate];
    errors->push_back(gate.source.Text() + ": gate: '" + gate.name + "' at " + kTableNames[static_cast<size_t>(table)] +
                      " " + std::to_string(entry.start) + " of unit " + std::to_string(unit) + " overlaps '" +
                      sources[before.gate]->name + "' (" + std::to_string(before.start) + " to " +
                      std::to_string(before.End() - 1) + ")");
  }
}

void PlaceUnit(uint8_t unit, const std::vector<Placed> &gates, const std::vector<const GateConfig *> &sources,
               ModbusUnit *out, std::vector<std::string> *errors) {
  out->id = unit;
  // One free-address cursor per table, zeroed so that automatic layout starts at address 0.
  std::array<uint32_t, kModbusTables> next{};
  for (const Placed &p : gates) {
    ModbusEntry entry;
    entry.gate = p.index;
    entry.kind = p.kind;
    entry.width = ModbusWidth(*p.gate, p.kind);
    entry.block = p.gate->block > 0;
    // A block size of 0 means a lone gate, so count = width * members: a float block of 3 takes 6
    // registers.
    entry.members = std::max<uint32_t>(p.gate->block, 1);
    entry.count = entry.width * entry.members;
    // The first table's sequence places the gate; a read-only gate's
    // input register takes the same address (only read-only gates are input
    // registers, so none overlaps), and the holding registers stay packed.
    const std::vector<ModbusTable> tables = TablesOf(*p.gate, p.kind);
    // A reference, so writing to free moves that table's cursor, which also ends up just past a
    // hand-placed gate.
    uint32_t &free = next[static_cast<size_t>(tables.front())];
    const uint32_t start = p.gate->modbus ? *p.gate->modbus : free;
    // Checked in 32 bits before narrowing to uint16: start 65535 with width 2 gives 65537, so the
    // gate is reported, left out and the cursor stays put.
    if (start + entry.count > 65536) {
      errors->push_back(p.gate->source.Text() + ": gate: '" + p.gate->name + "' does not fit below address 65536 in " +
                        kTableNames[static_cast<size_t>(tables.front())] + " of unit " + std::to_string(unit) +
                        " (it needs " + std::to_string(entry.count) + " from " + std::to_string(start) + ")");
      continue;
    }
    entry.start = static_cast<uint16_t>(start);
    free = start + entry.count;
    for (ModbusTable table : tables) out->tables[static_cast<size_t>(table)].push_back(entry);
  }
  // Hand-set addresses come in configuration order, so each table is sorted here before the
  // overlap check and before Find's binary search relies on it.
  for (size_t table = 0; table < kModbusTables; ++table) {
    auto &entries = out->tables[table];
    std::sort(entries.begin(), entries.end(), [](const ModbusEntry &a, const ModbusEntry &b) { return a.start < b.start; });
    CheckOverlaps(unit, static_cast<ModbusTable>(table), entries, sources, errors);
  }
}

// What the client needs to turn registers into the gate's value: an integer
// gate's registers carry the instrument's count, which the client scales.
void AddConversion(const GateMeta &meta, GateKind kind, nlohmann::json *item) {
  // "unit" is the Modbus unit id here.
  if (!meta.unit.empty()) (*item)["engineering_unit"] = meta.unit;
  // The engineering unit goes out for any kind; sign, scale and offset only for the integer kinds.
  if (kind != GateKind::Int16 && kind != GateKind::Int32) return;
  if (meta.isSigned) (*item)["signed"] = true;
  if (meta.Scaled()) {
    (*item)["scale"] = meta.scale;
    (*item)["offset"] = meta.offset;
  }
}

}  // namespace

const char *TableName(ModbusTable table) { return kTableNames[static_cast<size_t>(table)]; }

const ModbusEntry *ModbusUnit::Find(ModbusTable table, uint32_t address) const {
  const auto &entries = tables[static_cast<size_t>(table)];
  // The first entry starting after the address; only the entry just before it can hold the
  // address. With entries at 0 (count 2) and 4, address 3 finds the one at 0, whose end of 2
  // leaves 3 unheld.
  auto after = std::upper_bound(entries.begin(), entries.end(), address,
                                [](uint32_t a, const ModbusEntry &entry) { return a < entry.start; });
  if (after == entries.begin()) return nullptr;
  const ModbusEntry &entry = *std::prev(after);
  return address < entry.End() ? &entry : nullptr;
}

const ModbusUnit *ModbusMap::Unit(uint8_t id) const {
  for (const auto &unit : units)
    if (unit.id == id) return &unit;
  return nullptr;
}

uint32_t ModbusWidth(const GateConfig &gate, GateKind kind) {
  switch (kind) {
    case GateKind::Float:
    case GateKind::Int32: return 2;
    // A configured count of 0 falls back to the 40-register default.
    case GateKind::String: return gate.modbusRegisters ? gate.modbusRegisters : kTextRegisters;
    case GateKind::Int16:
    case GateKind::Digital: return 1;
  }
  return 1;
}

ModbusMap BuildModbusMap(const GatewayConfig &config, std::vector<std::string> *errors) {
  ModbusMap map;
  if (config.modbus) map.highWordFirst = config.modbus->highWordFirst;
  std::map<uint8_t, std::vector<Placed>> units;
  std::vector<const GateConfig *> sources;
  for (size_t line = 0; line < config.lines.size(); ++line)
    for (const GateConfig &gate : config.lines[line].gates) {
      GateKind kind = GateKind::Float;
      // If the type name is not recognised, kind stays Float as long as KindFromName leaves it
      // untouched.
      KindFromName(gate.type, &kind);
      // sources.size() is read before the push, so the index equals the gate's position in
      // sources.
      units[UnitOf(config, line)].push_back(Placed{&gate, sources.size(), kind});
      sources.push_back(&gate);
    }
  // std::map visits ids in ascending order, so the units come out sorted by id.
  for (const auto &[id, gates] : units) {
    if (!CheckPlacement(id, gates, errors)) continue;
    map.units.emplace_back();
    PlaceUnit(id, gates, sources, &map.units.back(), errors);
  }
  return map;
}

nlohmann::json ModbusMapJson(const ModbusMap &map, const GatewayConfig &config) {
  std::vector<std::pair<const GateConfig *, const LineConfig *>> gates;
  for (const auto &line : config.lines)
    for (const auto &gate : line.gates) gates.emplace_back(&gate, &line);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto &unit : map.units)
    for (size_t table = 0; table < kModbusTables; ++table)
      for (const ModbusEntry &entry : unit.tables[table]) {
        // This list is built in the same line-then-gate order as sources, so entry.gate indexes it
        // directly.
        const auto [gate, line] = gates[entry.gate];
        nlohmann::json item{{"unit", unit.id},
                            {"table", kTableNames[table]},
                            {"address", entry.start},
                            {"count", entry.count},
                            {"gate", gate->name},
                            {"line", line->name},
                            {"type", KindName(entry.kind)}};
        if (entry.block) item["block"] = entry.members;
        AddConversion(gate->meta, entry.kind, &item);
        entries.push_back(std::move(item));
      }
  return nlohmann::json{{"word_order", map.highWordFirst ? "big" : "little"}, {"entries", entries}};
}

}  // namespace zylgate
