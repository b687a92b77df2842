// Where each gate stands among a Modbus server's registers and bits: the map
// built from the configuration once its gate types are settled. Pure: no
// snapshot, no socket, so every layout is checked at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "gate_values.h"

namespace zylgate {

enum class ModbusTable { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
inline constexpr size_t kModbusTables = 4;

const char *TableName(ModbusTable table);

// One gate in one table: `count` addresses from `start`, `members` of
// `width` each (a block's members follow one another; a lone gate is one).
struct ModbusEntry {
  uint16_t start = 0;
  uint32_t count = 0;
  size_t gate = 0;  // its index in the live state
  GateKind kind = GateKind::Float;
  uint32_t width = 1;
  uint32_t members = 1;
  bool block = false;  // a composite block: its value is an array
  uint32_t End() const { return start + count; }
};

struct ModbusUnit {
  uint8_t id = 0;
  std::array<std::vector<ModbusEntry>, kModbusTables> tables;  // each sorted by start

  // The entry holding `address`, or null.
  const ModbusEntry *Find(ModbusTable table, uint32_t address) const;
};

struct ModbusMap {
  bool highWordFirst = true;
  std::vector<ModbusUnit> units;  // sorted by id

  const ModbusUnit *Unit(uint8_t id) const;
};

// Registers per member: a float or int32 takes 2, an int16 1, a text its
// configured count (2 characters each) or 40 (the driver's 80), a bit 1.
uint32_t ModbusWidth(const GateConfig &gate, GateKind kind);

// The map of a configuration whose gate types are settled (the driver's
// Check). A gate with `modbus = ADDRESS` stands there; in a unit where no
// gate has one, every gate follows the one before it, per table, from 0.
// Either way a read-only gate's input register has its holding register's
// address, so that functions 3 and 4 at one address read the same gate.
// Overlaps, addresses past 65535 and a unit where only some gates are
// placed (the others would fill gaps nobody chose) are errors, each in
// *errors with the gate's position.
ModbusMap BuildModbusMap(const GatewayConfig &config, std::vector<std::string> *errors);

// The map as served and printed: one object per unit and table entry.
nlohmann::json ModbusMapJson(const ModbusMap &map, const GatewayConfig &config);

}  // namespace zylgate
