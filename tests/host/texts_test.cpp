// What the host API settles before the driver sees anything: line settings
// texts, the type an address implies, and value texts for a gate.
#include <gtest/gtest.h>

#include <string>

#include "zyltorm/host.hpp"

namespace {

using zyltorm::Error;
using zyltorm::GateType;
using zyltorm::Value;

// Each text parses, and LineSettingsText writes back the same text. The cases cover 1.5 stop bits,
// all five parity letters N, O, E, M and S, and baud rates down to 300 and up to 65535.
TEST(LineSettingsText, ParsedAndWrittenBack) {
  struct Case {
    const char *text;
    LineSettings line;
  };
  const Case cases[] = {
      {"9600-7E1", {9600, 7, 0, 2}},
      {"19200-8N1.5", {19200, 8, 1, 0}},
      {"300-5O2", {300, 5, 2, 1}},
      {"1200-8M1", {1200, 8, 0, 3}},
      {"65535-6S2", {65535, 6, 2, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const LineSettings line = zyltorm::ParseLineSettings(c.text);
    EXPECT_EQ(line.baudRate, c.line.baudRate);
    EXPECT_EQ(line.dataBits, c.line.dataBits);
    EXPECT_EQ(line.stopBits, c.line.stopBits);
    EXPECT_EQ(line.parity, c.line.parity);
    EXPECT_EQ(zyltorm::LineSettingsText(line), c.text);
  }
}

// A text not of the form baud, dash, data bits, parity letter, stop bits is refused with a message
// that quotes 9600-7E1. A stop count of 3 is refused the same way. Texts that are well formed but
// out of range name the limit instead: 115200 and 0 are reported against the 16-bit baud rate, and
// 9 data bits are named as such.
TEST(LineSettingsText, MalformedOrUnfitRefusedWithTheReason) {
  struct Case {
    const char *text;
    const char *says;
  };
  const Case cases[] = {
      {"9600-7X1", "9600-7E1"},  {"9600", "9600-7E1"},  {"-7E1", "9600-7E1"},   {"9600-7E", "9600-7E1"},
      {"9600-7E3", "9600-7E1"},  {"9600-E71", "9600-7E1"}, {"115200-8N1", "16-bit"}, {"9600-9N1", "data bits 9"},
      {"0-8N1", "16-bit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      zyltorm::ParseLineSettings(c.text);
      ADD_FAILURE() << "taken";
    } catch (const Error &error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// With no type given, the sixth character of the address picks the type: F, p and J give Float, B
// and X give Int16, Y and Z give Int32, and S gives String. A bit number after SWX or SWY makes it
// Digital. The BK cases show that the same letter X gives Int16 alone but Int32 as a block of 3. A
// given type overrides the implied one.
TEST(GateOfAddress, TypeFollowsTheAddressUnlessGiven) {
  struct Case {
    const char *address;
    std::optional<GateType> given;
    uint32_t block;
    GateType type;
  };
  const Case cases[] = {
      {"01 PVF", {}, 0, GateType::Float},     {"012PVp", {}, 0, GateType::Float},
      {"01 PVJ", {}, 0, GateType::Float},     {"01 SWB", {}, 0, GateType::Int16},
      {"01 SWX", {}, 0, GateType::Int16},     {"01 OSY", {}, 0, GateType::Int32},
      {"01 OSZ", {}, 0, GateType::Int32},     {"01 IDS", {}, 0, GateType::String},
      {"01 SWX4", {}, 0, GateType::Digital},  {"01 SWY31", {}, 0, GateType::Digital},
      {"01 BKX0103", {}, 0, GateType::Int16}, {"01 BKX0003", {}, 3, GateType::Int32},
      {"01 BKF0002", {}, 2, GateType::Float}, {"01 BKS0002", {}, 2, GateType::String},
      {"01 OSY", GateType::Int16, 0, GateType::Int16}, {"01 BKX0003", GateType::Int16, 3, GateType::Int16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    const zyltorm::Gate gate = zyltorm::MakeGate(c.address, c.given, c.block);
    EXPECT_EQ(gate.type, c.type);
    // CellCount is the block size, or 1 when the block is 0.
    EXPECT_EQ(gate.CellCount(), c.block == 0 ? 1u : c.block);
  }
}

TEST(GateOfAddress, ShapesTheDriverCannotTakeRefused) {
  struct Case {
    const char *address;
    std::optional<GateType> given;
    uint32_t block;
    const char *says;
  };
  // The refusals cover a five-character and an eleven-character address, each named by its length,
  // and the unknown format letter Q. They also cover a block asked of an address that is not a
  // block's first member, and a given type that conflicts with the block's own type.
  const Case cases[] = {
      {"01 PV", {}, 0, "5 characters"},
      {"01 PVF01234", {}, 0, "11 characters"},
      {"01 PVQ", {}, 0, "format letter"},
      {"01 PVF", {}, 3, "first member"},
      {"01 BKX0003", GateType::Float, 3, "makes a block of int32 values, not float"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    // The inner catch checks the message and then rethrows. Without the rethrow the statement
    // would complete normally, and EXPECT_THROW would fail.
    EXPECT_THROW(
        {
          try {
            zyltorm::MakeGate(c.address, c.given, c.block);
          } catch (const Error &error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
            throw;
          }
        },
        Error);
  }
}

TEST(ValueTexts, EachTypeTakesItsOwnForm) {
  using zyltorm::MakeGate;
  using zyltorm::ParseValues;
  // Integer texts are kept as uint32_t. -2 for Int16 is stored as its 16-bit two's complement,
  // 0xFFFE, and -1 for Int32 as 0xFFFFFFFF. Hex is accepted, a Digital gate takes "on" as 1, and a
  // block takes one comma-separated value per cell.
  EXPECT_EQ(ParseValues(MakeGate("01 PVF"), "-12.5"), std::vector<Value>{-12.5f});
  EXPECT_EQ(ParseValues(MakeGate("01 SWX"), "-2"), std::vector<Value>{uint32_t{0xFFFE}});
  EXPECT_EQ(ParseValues(MakeGate("01 SWX"), "0xF0"), std::vector<Value>{uint32_t{240}});
  EXPECT_EQ(ParseValues(MakeGate("01 OSY"), "-1"), std::vector<Value>{uint32_t{0xFFFFFFFF}});
  EXPECT_EQ(ParseValues(MakeGate("01 SWX4"), "on"), std::vector<Value>{uint32_t{1}});
  EXPECT_EQ(ParseValues(MakeGate("01 IDS"), "Kiln 2"), std::vector<Value>{std::string("Kiln 2")});
  EXPECT_EQ(ParseValues(MakeGate("01 BKX0003", {}, 3), "1,0x10,3"),
            (std::vector<Value>{uint32_t{1}, uint32_t{16}, uint32_t{3}}));

  struct Bad {
    const char *address;
    uint32_t block;
    std::string text;
    const char *says;
  };
  // Each refusal quotes its rule. A comma decimal or "nan" is not a finite number, and 70000 lies
  // outside -32768 to 65535 for Int16. A Digital gate takes only 0 or 1. Strings are capped at 80
  // characters and must be printable. A block needs exactly as many values as cells, and a string
  // block is written one member at a time.
  const Bad bad[] = {
      {"01 PVF", 0, "nan", "not a finite number"},
      {"01 PVF", 0, "12,5", "not a finite number"},
      {"01 SWX", 0, "70000", "-32768 to 65535"},
      {"01 OSY", 0, "0xG1", "not an integer"},
      {"01 SWX3", 0, "2", "not 0 or 1"},
      {"01 IDS", 0, std::string(81, 'a'), "longer than the 80"},
      {"01 IDS", 0, "a\x03z", "printable"},
      {"01 BKX0003", 3, "1,2", "3 comma-separated values"},
      {"01 BKS0002", 2, "a,b", "members one at a time"},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.text);
    try {
      ParseValues(MakeGate(c.address, {}, c.block), c.text);
      ADD_FAILURE() << "taken";
    } catch (const Error &error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

TEST(PortNames, NamesTheHostFieldCannotHoldRefusedNotCut) {
  // Names that fit the host field pass, and a leading "/dev/" is dropped. Names too long for the
  // field, such as the thirteen-character "ttyUSB0123456", and the empty name throw rather than
  // being cut.
  EXPECT_EQ(zyltorm::DriverPortName("ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(zyltorm::DriverPortName("/dev/ttyUSB0"), "ttyUSB0");  // 12 characters, the form the driver expands
  EXPECT_EQ(zyltorm::DriverPortName("pts/3"), "pts/3");
  for (const std::string name : {"/tmp/far/away/port", "ttyUSB0123456", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(zyltorm::DriverPortName(name), Error);
  }
  // DevicePathOf puts "/dev/" before a relative name and leaves an absolute path as it is.
  EXPECT_EQ(zyltorm::DevicePathOf("pts/3"), "/dev/pts/3");
  EXPECT_EQ(zyltorm::DevicePathOf("/tmp/port"), "/tmp/port");
}

}  // namespace
