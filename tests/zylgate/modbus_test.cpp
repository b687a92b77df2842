// The Modbus server's parts without sockets: the register map built from a
// configuration, and requests answered from a live state.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "config.h"
#include "modbus_handler.h"
#include "modbus_map.h"
#include "scratch_folder.h"

namespace zylgate {
namespace {

using nlohmann::json;

// Builds a gate with only name, type, writability and block count set; block stays 0 unless given.
GateConfig Gate(const std::string &name, const std::string &type, bool writable, uint32_t block = 0) {
  GateConfig gate;
  gate.name = name;
  gate.type = type;
  gate.writable = writable;
  gate.block = block;
  return gate;
}

LineConfig Line(const std::string &name, std::vector<GateConfig> gates) {
  LineConfig line;
  line.name = name;
  line.gates = std::move(gates);
  return line;
}

// One plant of every kind of gate on line north (unit 1), one float on south (unit 2).
GatewayConfig Plant() {
  // Emplacing an empty [modbus] turns the server on with its defaults, so each line gets its own
  // unit: north 1, south 2, as the expected maps show.
  GatewayConfig config;
  config.modbus.emplace();
  // tag and name fix their register count: tag takes 3 registers, name 2.
  GateConfig tag = Gate("tag", "string", false);
  tag.modbusRegisters = 3;
  GateConfig name = Gate("name", "string", true);
  name.modbusRegisters = 2;
  config.lines.push_back(Line("north", {Gate("pv", "float", false), Gate("sp", "float", true),
                                        Gate("count", "int32", true), Gate("word", "int16", false), tag,
                                        Gate("run", "digital", true), Gate("alarm", "digital", false),
                                        Gate("temps", "float", false, 2), name}));
  config.lines.push_back(Line("south", {Gate("level", "float", false)}));
  return config;
}

// Where each gate of the plant stands: unit, table, address, count.
TEST(ModbusMap, TheAutomaticMapPlacesEveryKindOneAfterTheOtherPerTableAndUnit) {
  std::vector<std::string> errors;
  const GatewayConfig config = Plant();
  const json map = ModbusMapJson(BuildModbusMap(config, &errors), config);
  // errors[0] is only evaluated when the assertion fails, that is when there is one.
  ASSERT_TRUE(errors.empty()) << errors[0];
  std::vector<std::string> rows;
  // Each entry as "unit table address+count gate", so the whole layout compares as one vector.
  for (const auto &entry : map["entries"])
    rows.push_back(std::to_string(entry["unit"].get<int>()) + " " + entry["table"].get<std::string>() + " " +
                   std::to_string(entry["address"].get<int>()) + "+" + std::to_string(entry["count"].get<int>()) + " " +
                   entry["gate"].get<std::string>());
  // Holding registers follow config order, skipping digital gates: pv 0+2, sp 2+2, count 4+2, word
  // 6+1, tag 7+3, temps 10+4 (two floats of two registers), name 14+2. The writable digital
  // becomes a coil, the read-only one a discrete input.
  const std::vector<std::string> expected = {
      "1 coils 0+1 run",
      "1 discrete_inputs 0+1 alarm",
      "1 holding_registers 0+2 pv",
      "1 holding_registers 2+2 sp",
      "1 holding_registers 4+2 count",
      "1 holding_registers 6+1 word",
      "1 holding_registers 7+3 tag",
      "1 holding_registers 10+4 temps",
      "1 holding_registers 14+2 name",
      // Read-only gates again as input registers, each at its holding register's address.
      "1 input_registers 0+2 pv",
      "1 input_registers 6+1 word",
      "1 input_registers 7+3 tag",
      "1 input_registers 10+4 temps",
      "2 holding_registers 0+2 level",
      "2 input_registers 0+2 level",
  };
  EXPECT_EQ(rows, expected);
  // Without word_order the map reports big, high word first.
  EXPECT_EQ(map["word_order"], "big");
}

// An integer gate's registers carry the instrument's count: the map tells the
// client how to scale it. A float's carry the engineering value already.
TEST(ModbusMap, EntriesTellTheClientHowToScaleAnIntegerGatesCount) {
  GatewayConfig config = Plant();
  auto &gates = config.lines[0].gates;
  gates[1].meta.scale = 2;  // sp, a float
  gates[1].meta.unit = "bar";
  gates[2].meta.scale = 0.1;  // count, an int32
  gates[2].meta.offset = -40;
  gates[2].meta.unit = "°C";
  gates[3].meta.isSigned = true;  // word, an int16
  std::vector<std::string> errors;
  const json map = ModbusMapJson(BuildModbusMap(config, &errors), config);
  ASSERT_TRUE(errors.empty()) << errors[0];
  std::map<std::string, json> holding;
  for (const auto &entry : map["entries"])
    if (entry["table"] == "holding_registers" && entry["unit"] == 1) holding[entry["gate"]] = entry;
  // The float entry carries its unit but no scale: its registers hold the engineering value
  // already.
  EXPECT_EQ(holding["sp"].value("engineering_unit", ""), "bar");
  EXPECT_FALSE(holding["sp"].contains("scale"));
  EXPECT_EQ(holding["count"]["scale"], 0.1);
  EXPECT_EQ(holding["count"]["offset"], -40);
  EXPECT_EQ(holding["count"]["engineering_unit"], "°C");
  // signed appears only where isSigned was set, and scale only on the integer gate that has one.
  EXPECT_FALSE(holding["count"].contains("signed"));
  EXPECT_EQ(holding["word"]["signed"], true);
  EXPECT_FALSE(holding["word"].contains("scale"));
  EXPECT_FALSE(holding["pv"].contains("engineering_unit"));
}

TEST(ModbusMap, OneUnitForTheGatewayContinuesAcrossLines) {
  GatewayConfig config = Plant();
  // One unit id for the gateway: south's level follows north's last register, name at 14+2, so it
  // starts at 16.
  config.modbus->unitId = 9;
  std::vector<std::string> errors;
  const ModbusMap map = BuildModbusMap(config, &errors);
  ASSERT_TRUE(errors.empty());
  ASSERT_EQ(map.units.size(), 1u);
  // Address 17 lies inside level, so Find returns the entry starting at 16; gate 9 is level's
  // index, counted after north's nine gates 0 to 8.
  const ModbusEntry *level = map.units[0].Find(ModbusTable::HoldingRegisters, 17);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->start, 16);
  EXPECT_EQ(level->gate, 9u);
}

TEST(ModbusMap, LayoutsThatCannotStandAreErrorsNamingTheGate) {
  struct Case {
    const char *what;
    std::function<void(GatewayConfig *)> change;
    const char *error;
  };
  // Each case edits a fresh Plant and checks only the first error for the expected text.
  const Case cases[] = {
      {"overlap",
       [](GatewayConfig *c) {
         // South's level is placed at 0 explicitly and flow at 1, so flow's two registers run into
         // level's 0 to 1.
         for (auto &gate : c->lines[1].gates) gate.modbus = 0;
         c->lines[1].gates.push_back(Gate("flow", "int32", false));
         c->lines[1].gates.back().modbus = 1;
       },
       "'flow' at holding_registers 1 of unit 2 overlaps 'level' (0 to 1)"},
      {"some placed, some not",
       [](GatewayConfig *c) { c->lines[0].gates[0].modbus = 100; },
       "'sp' has no modbus address while other gates of unit 1 have one"},
      {"past the last address",
       [](GatewayConfig *c) { c->lines[1].gates[0].modbus = 65535; },
       "'level' does not fit below address 65536 in holding_registers of unit 2"},
      {"two lines on one unit",
       [](GatewayConfig *c) {
         // Both lines on unit 1 with every gate at 0 collide.
         c->lines[1].modbusUnitId = 1;
         for (auto &line : c->lines)
           for (auto &gate : line.gates) gate.modbus = 0;
       },
       "overlaps"},
  };
  for (const Case &c : cases) {
    GatewayConfig config = Plant();
    c.change(&config);
    std::vector<std::string> errors;
    BuildModbusMap(config, &errors);
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.what << ": " << errors[0];
  }
}

// The [modbus] table and the keys of lines and gates, as read from a file.
TEST(ModbusConfig, TheTableIsReadAndItsMistakesNamed) {
  ScratchFolder scratch;
  const std::string path = scratch.Path() + "/gw.toml";
  // Rewrites the whole file on each call: the [modbus] text, then line "a" with its one gate g and
  // the given gate keys.
  const auto load = [&](const std::string &modbus, const std::string &gate, std::vector<std::string> *errors) {
    std::ofstream(path) << modbus << "\n[[line]]\nname = \"a\"\nport = \"/dev/null\"\n[[line.gate]]\nname = \"g\"\n"
                        << "address = \"0101\"\n" << gate << "\n";
    return LoadConfig(path, errors);
  };
  std::vector<std::string> errors;
  // listen splits at the colon into host and port; little word order clears highWordFirst.
  auto config = load("[modbus]\nlisten = \"0.0.0.0:1502\"\nunit_id = 7\nword_order = \"little\"\nidle_timeout_s = 5",
                     "modbus = 40\nmodbus_registers = 4", &errors);
  ASSERT_TRUE(config && errors.empty()) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(config->modbus->listenHost, "0.0.0.0");
  EXPECT_EQ(config->modbus->listenPort, 1502);
  EXPECT_EQ(config->modbus->unitId, 7);
  EXPECT_FALSE(config->modbus->highWordFirst);
  EXPECT_EQ(config->lines[0].gates[0].modbus, 40);
  EXPECT_EQ(config->lines[0].gates[0].modbusRegisters, 4u);
  // A file without [modbus] loads with no server at all.
  config = load("", "", &errors);
  EXPECT_FALSE(config->modbus) << "no [modbus], no server";

  // Each case pairs the [modbus] text and the gate keys with the text the first error must
  // contain.
  const std::pair<std::string, std::string> bad[][2] = {
      {{"[modbus]\nword_order = \"middle\"", ""}, {"word_order must be", ""}},
      {{"[modbus]\nunit_id = 0", ""}, {"unit_id must be an integer from 1 to 247", ""}},
      {{"[modbus]\nlisten = \"nowhere\"", ""}, {"listen must be HOST:PORT", ""}},
      {{"[modbus]\nport = 502", ""}, {"unknown key 'port'", ""}},
      {{"", "modbus = 65536"}, {"modbus must be an integer from 0 to 65535", ""}},
      {{"", "modbus_registers = 41"}, {"modbus_registers must be an integer from 1 to 40", ""}},
  };
  for (const auto &c : bad) {
    errors.clear();
    // A configuration with any of these mistakes does not load.
    EXPECT_FALSE(load(c[0].first, c[0].second, &errors));
    ASSERT_FALSE(errors.empty()) << c[1].first;
    EXPECT_NE(errors[0].find(c[1].first), std::string::npos) << errors[0];
  }
}

// A request frame: header (transaction 0x1234), unit, function, data.
ModbusFrame Request(uint8_t unit, uint8_t function, std::vector<uint8_t> data) {
  // MBAP header: transaction 0x1234, protocol 0, then the length, counting the data plus unit and
  // function and taken before the insert; a read's 4 data bytes give 6.
  data.insert(data.begin(), {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(data.size() + 2), unit, function});
  return data;
}
ModbusFrame Read(uint8_t function, uint16_t address, uint16_t quantity, uint8_t unit = 1) {
  // Address and quantity, each big-endian.
  return Request(unit, function, {uint8_t(address >> 8), uint8_t(address), uint8_t(quantity >> 8), uint8_t(quantity)});
}
ModbusFrame WriteRegisters(uint16_t address, std::vector<uint16_t> words) {
  // The quantity's high byte is fixed at 0, so these frames carry at most 255 words; the byte
  // count is twice the word count.
  std::vector<uint8_t> data{uint8_t(address >> 8), uint8_t(address), 0, uint8_t(words.size()),
                            uint8_t(words.size() * 2)};
  for (uint16_t word : words) data.insert(data.end(), {uint8_t(word >> 8), uint8_t(word)});
  return Request(1, 16, data);
}
ModbusFrame WriteOne(uint8_t function, uint16_t address, uint16_t word) {
  // Functions 5 and 6 carry one address and one 16-bit value.
  return Request(1, function, {uint8_t(address >> 8), uint8_t(address), uint8_t(word >> 8), uint8_t(word)});
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  // memcpy gives the IEEE bits without reading the float through a pointer of another type.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The plant's live state, every gate read good, and a submitter whose lines
// answer as the test says.
class ModbusHandlerTest : public ::testing::Test {
 protected:
  // Gate indices follow AddGate order, the same config order the map numbers gates by, so
  // UpdateGate(n) and the submitted indices name the plant's nth gate.
  void SetUp() override {
    std::vector<std::string> errors;
    config_ = Plant();
    map_ = BuildModbusMap(config_, &errors);
    ASSERT_TRUE(errors.empty());
    // One value per gate in Plant's order: pv, sp, count, word, tag, run, alarm, temps, name, then
    // south's level.
    const json values[] = {25.5, 40.0, -2, 0xFFFE, "AB\xC3\xA9", 1, 0, json::array({1.5, -1.0}), "x", 3.25};
    size_t n = 0;
    for (size_t line = 0; line < config_.lines.size(); ++line) {
      LineSnapshot snapshot;
      snapshot.name = config_.lines[line].name;
      snapshot.up = true;
      state_.AddLine(snapshot);
      for (const GateConfig &gate : config_.lines[line].gates) {
        GateSnapshot g;
        g.name = gate.name;
        g.line = snapshot.name;
        g.lineId = line;
        KindFromName(gate.type, &g.kind);
        g.block = gate.block;
        g.writable = gate.writable;
        g.value = values[n++];
        g.quality = "good";
        g.result = 0;
        // An hour before staleness and a fresh poll time keep each gate current until a test moves
        // polledAt back.
        g.staleAfter = std::chrono::hours(1);
        g.polledAt = std::chrono::steady_clock::now();
        state_.AddGate(g);
      }
    }
  }
  ModbusHandler Handler(bool writesOn = true, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // The submitter logs every gate and value it is given before deciding anything, so a test sees
    // what reached a line.
    return ModbusHandler(&map_, &state_, [this](size_t gate, json value) {
      submitted_.emplace_back(gate, value);
      // A full queue gives no slot at all.
      if (queueFull_) return WriteTicket{Submitted::QueueFull, nullptr};
      auto slot = std::make_shared<WriteSlot>(WriteSlot::Clock::now() + std::chrono::seconds(60));
      const auto own = resultOf_.find(gate);
      // A gate's own result in resultOf_ wins over lineResult_; with neither, the slot is never
      // answered and the write waits.
      const std::optional<int32_t> result = own != resultOf_.end() ? own->second : lineResult_;
      // Result 1 carries the decline message that the spanning-write log quotes.
      if (result) slot->Answer(WriteAnswer::Carried(*result, {}, 1, *result == 1 ? "the instrument declined it" : ""));
      slots_.push_back(slot);
      return WriteTicket{Submitted::Queued, slot};
    }, writesOn, wait);
  }
  // The response, a write's once its lines answered (or its time ran out).
  static ModbusFrame Call(const ModbusHandler &handler, const ModbusFrame &request) {
    // A read answers at once; a write hands back a ModbusWrite that must be polled until its lines
    // answer.
    ModbusResult result = handler.Handle(request.data(), request.size());
    if (!result.write) return result.response;
    // Spins on Poll for up to 30 seconds; a write that never finishes yields an empty frame.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (auto response = result.write->Poll(std::chrono::steady_clock::now())) return *response;
      if (std::chrono::steady_clock::now() > deadline) return {};
    }
  }
  // The exception code of a response; 0 for a normal one.
  static int ExceptionIn(const ModbusFrame &response) {
    // An exception response is exactly the 7-byte header, the function with its high bit set, and
    // the code: 9 bytes.
    return response.size() == 9 && (response[7] & 0x80) ? response[8] : 0;
  }
  static std::vector<uint16_t> Registers(const ModbusFrame &response) {
    std::vector<uint16_t> words;
    // Register data begins at byte 9, after the 7-byte header, the function and the byte count.
    for (size_t i = 9; i + 1 < response.size(); i += 2) words.push_back(uint16_t(response[i] << 8 | response[i + 1]));
    return words;
  }

  GatewayConfig config_;
  ModbusMap map_;
  LiveState state_;
  std::vector<std::pair<size_t, json>> submitted_;
  std::vector<std::shared_ptr<WriteSlot>> slots_;
  std::optional<int32_t> lineResult_ = 0;  // none: the line never takes the write
  std::map<size_t, int32_t> resultOf_;     // a gate's own result, where it is not lineResult_
  bool queueFull_ = false;
};

TEST_F(ModbusHandlerTest, EveryKindIsServedFromTheSnapshotInItsRegisters) {
  const ModbusHandler handler = Handler();
  const uint32_t pv = FloatBits(25.5f), t0 = FloatBits(1.5f), t1 = FloatBits(-1.0f);
  struct Case {
    ModbusFrame request;
    std::vector<uint16_t> registers;
  };
  // tag's é arrives as UTF-8 C3 A9 and goes out as the single byte E9; reading input register 0
  // serves pv because it is read-only; unit 2 serves south's level at 0.
  const Case cases[] = {
      {Read(3, 0, 2), {uint16_t(pv >> 16), uint16_t(pv)}},
      {Read(4, 0, 2), {uint16_t(pv >> 16), uint16_t(pv)}},
      {Read(3, 4, 3), {0xFFFF, 0xFFFE, 0xFFFE}},  // int32 -2, then the int16 word
      {Read(3, 7, 3), {0x4142, 0xE900, 0x0000}},  // Latin-1 bytes, NUL-padded
      {Read(3, 10, 4), {uint16_t(t0 >> 16), uint16_t(t0), uint16_t(t1 >> 16), uint16_t(t1)}},
      {Read(3, 1, 2), {uint16_t(pv), uint16_t(FloatBits(40.0f) >> 16)}},  // starting inside a gate
      {Read(4, 6, 1), {0xFFFE}},
      {Read(3, 0, 2, 2), {uint16_t(FloatBits(3.25f) >> 16), uint16_t(FloatBits(3.25f))}},
  };
  for (const Case &c : cases) {
    const ModbusFrame response = Call(handler, c.request);
    ASSERT_EQ(ExceptionIn(response), 0);
    EXPECT_EQ(Registers(response), c.registers);
    EXPECT_EQ(response[0], 0x12) << "the request's transaction";
    EXPECT_EQ(response[1], 0x34);
  }
  // run is on and alarm off: a byte count of 1, then the bit in the low bit of the byte.
  EXPECT_EQ(Call(handler, Read(1, 0, 1)), Request(1, 1, {1, 0x01}));
  EXPECT_EQ(Call(handler, Read(2, 0, 1)), Request(1, 2, {1, 0x00}));
  // Reads never call the submitter.
  EXPECT_TRUE(submitted_.empty());
}

TEST_F(ModbusHandlerTest, LittleWordOrderPutsTheLowWordFirst) {
  // map_ is changed before Handler() is built from it; count's -2 as int32 then reads 0xFFFE,
  // 0xFFFF.
  map_.highWordFirst = false;
  const uint32_t pv = FloatBits(25.5f);
  EXPECT_EQ(Registers(Call(Handler(), Read(3, 0, 2))), (std::vector<uint16_t>{uint16_t(pv), uint16_t(pv >> 16)}));
  EXPECT_EQ(Registers(Call(Handler(), Read(3, 4, 2))), (std::vector<uint16_t>{0xFFFE, 0xFFFF}));
}

TEST_F(ModbusHandlerTest, ReadsThatCannotBeServedAnswerTheirException) {
  const ModbusHandler handler = Handler();
  struct Case {
    const char *what;
    ModbusFrame request;
    int exception;
  };
  // name ends at 15, so 14 for 3 runs past the map; coil 1 has no gate; 126 registers and 2001
  // bits are over the read limits; unit 3 is not served; function 43 is not one the handler
  // answers.
  const Case cases[] = {
      {"past the map", Read(3, 14, 3), 0x02},
      {"an unmapped table entry", Read(1, 1, 1), 0x02},
      {"no register at all", Read(4, 100, 1), 0x02},
      {"a writable gate has no input register", Read(4, 2, 2), 0x02},
      {"quantity 0", Read(3, 0, 0), 0x03},
      {"126 registers", Read(3, 0, 126), 0x03},
      {"2001 bits", Read(1, 0, 2001), 0x03},
      {"past 65535", Read(3, 65535, 2), 0x02},
      {"no such unit", Read(3, 0, 2, 3), 0x0A},
      {"a function not served", Request(1, 43, {14, 1, 0}), 0x01},
  };
  for (const Case &c : cases) EXPECT_EQ(ExceptionIn(Call(handler, c.request)), c.exception) << c.what;

  // No good value now: never read, stale, its line down.
  state_.UpdateGate(0, [](GateSnapshot &g) { g.value = nullptr, g.quality = "unknown"; });
  EXPECT_EQ(ExceptionIn(Call(handler, Read(3, 0, 4))), 0x0B);
  EXPECT_EQ(ExceptionIn(Call(handler, Read(3, 2, 2))), 0) << "the gates beside it are served";
  // Two hours back is past the one-hour staleAfter, so sp turns stale.
  state_.UpdateGate(1, [](GateSnapshot &g) { g.polledAt -= std::chrono::hours(2); });
  EXPECT_EQ(ExceptionIn(Call(handler, Read(3, 2, 2))), 0x0B);
  state_.UpdateGate(2, [](GateSnapshot &g) { g.quality = "no_answer", g.result = 2; });
  EXPECT_EQ(ExceptionIn(Call(handler, Read(3, 4, 2))), 0x0B);
  // South's line down makes level unreadable though its gate is still good.
  state_.UpdateLine(1, [](LineSnapshot &l) { l.up = false; });
  EXPECT_EQ(ExceptionIn(Call(handler, Read(3, 0, 2, 2))), 0x0B);
}

TEST_F(ModbusHandlerTest, AFrameWhoseHeaderDoesNotAddUpClosesItsConnection) {
  const ModbusHandler handler = Handler();
  // Each frame breaks one thing: the protocol id, the length byte, trailing bytes the read does
  // not use, a byte count of 6 for 4 data bytes, a function with the exception bit, and a frame
  // with no function.
  ModbusFrame wrongProtocol = Read(3, 0, 2);
  wrongProtocol[3] = 1;
  ModbusFrame shortLength = Read(3, 0, 2);
  shortLength[5] = 5;
  ModbusFrame longRead = Read(3, 0, 2);
  longRead.push_back(0);
  longRead[5] += 1;
  ModbusFrame badByteCount = WriteRegisters(2, {1, 2});
  badByteCount[12] = 6;
  const ModbusFrame exceptionCode = Read(0x83, 0, 2);
  for (const ModbusFrame &frame :
       {wrongProtocol, shortLength, longRead, badByteCount, exceptionCode, ModbusFrame{0, 0, 0, 0, 0, 1, 1}})
    EXPECT_TRUE(handler.Handle(frame.data(), frame.size()).Close());
}

TEST_F(ModbusHandlerTest, WritesCarryTheClientsValueToTheGate) {
  const ModbusHandler handler = Handler();
  const uint32_t sp = FloatBits(12.25f);
  struct Case {
    ModbusFrame request;
    size_t gate;
    json value;
  };
  // count has no signed metadata, so 0xFFFFFFFF goes out as 4294967295; name's trailing NULs are
  // dropped and the byte 0xB0 becomes UTF-8 "°"; the function 15 request sets the one coil, run,
  // off.
  const Case cases[] = {
      {WriteRegisters(2, {uint16_t(sp >> 16), uint16_t(sp)}), 1, 12.25},
      {WriteRegisters(4, {0xFFFF, 0xFFFF}), 2, 4294967295u},
      {WriteRegisters(14, {0x4F4B, 0x0000}), 8, "OK"},
      {WriteRegisters(14, {0xB041, 0x4243}), 8, "\xC2\xB0" "ABC"},
      {WriteOne(5, 0, 0xFF00), 5, true},
      {Request(1, 15, {0, 0, 0, 1, 1, 0}), 5, false},
  };
  for (const Case &c : cases) {
    submitted_.clear();
    const ModbusFrame response = Call(handler, c.request);
    ASSERT_EQ(ExceptionIn(response), 0) << c.value;
    // Bytes 7 to 11 are the function, address and quantity or value, echoed from the request.
    EXPECT_EQ(ModbusFrame(response.begin() + 7, response.begin() + 12),
              ModbusFrame(c.request.begin() + 7, c.request.begin() + 12))
        << "the address and quantity (or value) echoed";
    ASSERT_EQ(submitted_.size(), 1u);
    EXPECT_EQ(submitted_[0].first, c.gate);
    EXPECT_EQ(submitted_[0].second, c.value);
  }
}

TEST_F(ModbusHandlerTest, WritesRefusedOrFailedAnswerTheirExceptionAndOnlyCheckedOnesReachALine) {
  struct Case {
    const char *what;
    ModbusFrame request;
    int exception;
    bool reachesLine;
  };
  const uint32_t nan = 0x7FC00000;
  // Only the last request passes every check and reaches the submitter; function 6 writes one
  // register, half of sp; 0x4101 puts a control byte after 'A'; a byte count of 3 does not match
  // quantity 2.
  const Case cases[] = {
      {"half a float", WriteOne(6, 2, 1), 0x03, false},
      {"the second half of a float", WriteRegisters(3, {1}), 0x03, false},
      {"one float and half the next", WriteRegisters(2, {0, 0, 0}), 0x03, false},
      {"a read-only gate", WriteRegisters(0, {0, 0}), 0x01, false},
      {"nothing there", WriteRegisters(40, {0}), 0x02, false},
      {"a range past 65535", WriteRegisters(65535, {0, 0}), 0x02, false},
      {"not a number", WriteRegisters(2, {uint16_t(nan >> 16), uint16_t(nan)}), 0x03, false},
      {"a control character in a text", WriteRegisters(14, {0x4101, 0}), 0x03, false},
      {"a coil set to neither on nor off", WriteOne(5, 0, 0x1234), 0x03, false},
      {"a byte count that is not the quantity's", Request(1, 16, {0, 2, 0, 2, 3, 0, 0, 0}), 0x03, false},
      {"a whole set point", WriteRegisters(2, {0x4120, 0}), 0, true},
  };
  for (const Case &c : cases) {
    submitted_.clear();
    EXPECT_EQ(ExceptionIn(Call(Handler(), c.request)), c.exception) << c.what;
    EXPECT_EQ(!submitted_.empty(), c.reachesLine) << c.what;
  }
  // With writes off, even a valid coil write is refused as an illegal function.
  EXPECT_EQ(ExceptionIn(Call(Handler(false), WriteOne(5, 0, 0xFF00))), 0x01) << "writes off";

  const ModbusFrame setPoint = WriteRegisters(2, {0x4120, 0});
  // The set point now reaches the line, and its result picks the exception: 1 (declined) gives
  // 0x04, 2 (no answer) 0x0B.
  lineResult_ = 1;
  EXPECT_EQ(ExceptionIn(Call(Handler(), setPoint)), 0x04) << "refused by the instrument";
  lineResult_ = 2;
  EXPECT_EQ(ExceptionIn(Call(Handler(), setPoint)), 0x0B) << "no answer";
  // A full queue answers 0x06, server busy.
  queueFull_ = true;
  EXPECT_EQ(ExceptionIn(Call(Handler(), setPoint)), 0x06) << "too many writes waiting";
}

// Integer gates whose metadata converts: the registers hold the instrument's
// count (two's complement when signed), a written count is checked and sent as
// its engineering value; a float gate keeps its engineering value.
TEST_F(ModbusHandlerTest, ConvertingIntegerGatesCarryTheInstrumentsCount) {
  // count: 237 counts at 0.1 make 23.7; it is signed, with limits -10 to 50.
  state_.UpdateGate(2, [](GateSnapshot &g) {  // count: int32, signed, 0.1 per count, -10 to 50
    g.meta.scale = 0.1, g.meta.isSigned = true, g.meta.min = -10.0, g.meta.max = 50.0;
    g.value = 23.7, g.raw = 237;
  });
  // word: 65524 is -12 in 16-bit two's complement, 0xFFF4.
  state_.UpdateGate(3, [](GateSnapshot &g) {  // word: int16, signed, unscaled
    g.meta.isSigned = true;
    g.value = -12, g.raw = 65524;
  });
  // sp has a scale and max, but as a float its registers and writes stay in engineering units.
  state_.UpdateGate(1, [](GateSnapshot &g) { g.meta.scale = 2.0, g.meta.max = 100.0; });  // sp: float
  const ModbusHandler handler = Handler();
  // count's raw 237 in two registers, high word first, then word's 0xFFF4.
  EXPECT_EQ(Registers(Call(handler, Read(3, 4, 3))), (std::vector<uint16_t>{0, 237, 0xFFF4}));
  EXPECT_EQ(Registers(Call(handler, Read(4, 6, 1))), (std::vector<uint16_t>{0xFFF4})) << "the input register too";
  // Without a raw count, -12 is taken from the value and still served as 0xFFF4.
  state_.UpdateGate(3, [](GateSnapshot &g) { g.raw = nullptr; });
  EXPECT_EQ(Registers(Call(handler, Read(3, 6, 1))), (std::vector<uint16_t>{0xFFF4})) << "-12 with no raw kept";

  struct Case {
    const char *what;
    ModbusFrame request;
    int exception;
    json sent;  // null: nothing reaches the line
  };
  const uint32_t sp = FloatBits(80.0f);
  // A count goes out scaled: 300 × 0.1 = 30; 0xFFFFFF9C is -100, giving -10, the minimum, while
  // -101 gives -10.1 and 501 gives 50.1, outside the limits; sp's 80 goes out as 80 despite scale
  // 2, below its max of 100.
  const Case cases[] = {
      {"count 300", WriteRegisters(4, {0, 300}), 0, 30.0},
      {"count -100, the minimum", WriteRegisters(4, {0xFFFF, 0xFF9C}), 0, -10.0},
      {"count -101, below the minimum", WriteRegisters(4, {0xFFFF, 0xFF9B}), 0x03, nullptr},
      {"count 501, above the maximum", WriteRegisters(4, {0, 501}), 0x03, nullptr},
      {"a float gate's engineering value", WriteRegisters(2, {uint16_t(sp >> 16), uint16_t(sp)}), 0, 80.0},
  };
  for (const Case &c : cases) {
    submitted_.clear();
    EXPECT_EQ(ExceptionIn(Call(handler, c.request)), c.exception) << c.what;
    if (c.sent.is_null()) {
      EXPECT_TRUE(submitted_.empty()) << c.what;
    } else {
      ASSERT_EQ(submitted_.size(), 1u) << c.what;
      EXPECT_EQ(submitted_[0].second, c.sent) << c.what;
    }
  }
}

TEST_F(ModbusHandlerTest, AWriteItsLineDoesNotTakeInTimeAnswersBusyAndIsNeverSent) {
  // No result for the line, so the slot is never answered.
  lineResult_.reset();
  // A 50 ms wait, so the handler gives up long before the slot's 60-second deadline.
  const ModbusFrame response = Call(Handler(true, std::chrono::milliseconds(50)), WriteRegisters(2, {0x4120, 0}));
  EXPECT_EQ(ExceptionIn(response), 0x06) << "nothing reached the instrument: the line was busy";
  ASSERT_EQ(slots_.size(), 1u);
  // Take after withdrawal returns nothing, so a line reaching the slot later cannot send it.
  EXPECT_FALSE(slots_[0]->Take(WriteSlot::Clock::now())) << "withdrawn: the line must not send it";
}

// sp (registers 2-3) and count (4-5) in one request. A client answered an
// exception must be able to trust that nothing changed; where something did
// (a later gate failed after an earlier one was written), the answer is 0x04
// and the log names what was written and what was not.
TEST_F(ModbusHandlerTest, AWriteSpanningGatesGoesGateByGateAndStopsAtTheFirstNotWritten) {
  const uint32_t sp = FloatBits(12.5f);
  // sp's 12.5 in registers 2-3, then count 7 in 4-5.
  const ModbusFrame both = WriteRegisters(2, {uint16_t(sp >> 16), uint16_t(sp), 0, 7});
  struct Case {
    const char *what;
    std::map<size_t, int32_t> results;  // by gate: 1 the instrument refuses it, 2 no answer
    int exception;
    size_t submitted;
    const char *logged;  // nullptr: nothing written in part
  };
  // sp's 12.5 is always the first part; when it fails, count is never sent and the log stays
  // empty, since nothing was written.
  const Case cases[] = {
      {"both written", {}, 0, 2, nullptr},
      {"the first refused by its instrument: the second never sent", {{1, 1}}, 0x04, 1, nullptr},
      {"the first not answered: the second never sent", {{1, 2}}, 0x0B, 1, nullptr},
      {"the second refused after the first was written", {{2, 1}}, 0x04, 2,
       "modbus: a write to unit 1 (function 16, registers 2 to 5) was carried in part and answered 0x04: "
       "written sp; not written count (the instrument declined it)\n"},
      {"the second not answered after the first was written", {{2, 2}}, 0x04, 2,
       "modbus: a write to unit 1 (function 16, registers 2 to 5) was carried in part and answered 0x04: "
       "written sp; unanswered count (result 2)\n"},
  };
  for (const Case &c : cases) {
    submitted_.clear();
    resultOf_ = c.results;
    // Captures stderr, where the partial-write message is logged.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ExceptionIn(Call(Handler(), both)), c.exception) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(submitted_.size(), c.submitted) << c.what;
    EXPECT_EQ(submitted_[0], (std::pair<size_t, json>{1, 12.5})) << c.what;
    if (c.logged) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    else EXPECT_EQ(log, "") << c.what;
  }

  // A part goes to its line only once the one before it was written.
  resultOf_.clear();
  // No result for any gate, so each slot stays pending until the test answers it.
  lineResult_.reset();
  submitted_.clear();
  slots_.clear();
  ModbusResult pending = Handler().Handle(both.data(), both.size());
  ASSERT_TRUE(pending.write);
  // Polling before sp's slot is answered sends nothing more.
  EXPECT_FALSE(pending.write->Poll(ModbusWrite::Clock::now()));
  ASSERT_EQ(submitted_.size(), 1u);
  // The line takes sp's slot and answers result 0, written.
  slots_[0]->Take(WriteSlot::Clock::now());
  slots_[0]->Answer(WriteAnswer::Carried(0, {}, 1, ""));
  // This poll sees sp written and only now submits count.
  EXPECT_FALSE(pending.write->Poll(ModbusWrite::Clock::now()));
  ASSERT_EQ(submitted_.size(), 2u);
  EXPECT_EQ(submitted_[1], (std::pair<size_t, json>{2, 7}));
}

// Whatever can be told before the first gate is written refuses the whole
// request: no part of it reaches a line.
TEST_F(ModbusHandlerTest, AWriteSpanningGatesIsCheckedWholeBeforeAnyPartIsSent) {
  const uint32_t sp = FloatBits(12.5f);
  const uint16_t hi = uint16_t(sp >> 16), lo = uint16_t(sp);
  // count is capped at 5 and given an address whose station is "02", the key the back-off case
  // sets.
  state_.UpdateGate(2, [](GateSnapshot &g) { g.meta.max = 5.0, g.address = "02 CNX"; });
  struct Case {
    const char *what;
    ModbusFrame request;
    int exception;
    std::function<void()> before;
  };
  // The before lambdas change state_ for good and run in order: the back-off for station 02 stays
  // until the last case clears it and takes the line down. The third case writes registers 2 to 6,
  // reaching word, which is read-only; count's 7 exceeds its max of 5 while 1 does not.
  const Case cases[] = {
      {"the second gate's value above its maximum", WriteRegisters(2, {hi, lo, 0, 7}), 0x03, [] {}},
      {"the third gate read-only", WriteRegisters(2, {hi, lo, 0, 1, 0}), 0x01, [] {}},
      {"the second gate's station silent", WriteRegisters(2, {hi, lo, 0, 1}), 0x0B,
       [this] { state_.UpdateLine(0, [](LineSnapshot &l) { l.stationBackOff["02"] = 4; }); }},
      {"their line down", WriteRegisters(2, {hi, lo, 0, 1}), 0x0B,
       [this] { state_.UpdateLine(0, [](LineSnapshot &l) { l.stationBackOff.clear(), l.up = false; }); }},
  };
  for (const Case &c : cases) {
    c.before();
    submitted_.clear();
    EXPECT_EQ(ExceptionIn(Call(Handler(), c.request)), c.exception) << c.what;
    // Each refusal is decided before the submitter is ever called.
    EXPECT_TRUE(submitted_.empty()) << c.what;
  }
}

}  // namespace
}  // namespace zylgate
