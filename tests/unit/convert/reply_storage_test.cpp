// Reply storage and composite blocks: what a reply leaves in the host's cells
// (and never outside them), and the text of composite writes.
#include "convert/reply_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_fixture.h"
#include "log_capture.h"

namespace {

using zyltest::AsWord;
using zyltest::HostCells;
using zyltest::kUntouched;
using zyltest::TestGate;
using zyltorm::convert::StoreMode;
namespace convert = zyltorm::convert;

// Short aliases keep the case tables below to one row per line.
constexpr uint32_t U = kUntouched;
constexpr StoreMode kSingle = StoreMode::kSingleGate;
constexpr StoreMode kBlock = StoreMode::kWholeBlock;
// The fill of a string cell the code did not touch; it is used to show that a refused store wrote
// nothing.
const std::string kUntouchedText(ZYL_STRING_CELL_SIZE, 'z');

// The two messages most rows expect; the hex one carries the gate's address and the composite one
// does not.
const char *const kIllegalHex = "ZYLTA> StoreData() illegal Hex format, '01 PV'";
const char *const kCompError = "ZYLTA> StoreData() error in comp. data block";

// The reply's text as the receiver leaves it: the text, then a 0 byte.
int32_t Store(const GateRecord &gate, const std::string &text, StoreMode mode) {
  // A 0 byte is appended as the receiver leaves it, but StoreData is given only the text's length.
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return convert::StoreData(gate, data.data(), static_cast<uint32_t>(text.size()), mode);
}

struct NumericCase {
  const char *name;
  TestGate gate;
  StoreMode mode;
  std::string data;
  int32_t result;
  std::vector<uint32_t> cells;  // as many as the host hands over, as they must end
  std::vector<std::string> log;
};

TEST(StoreData, NumericCells) {
  const TestGate x16('X', ZYL_MEM_INT16_ALT);
  const std::vector<NumericCase> cases = {
      {"16-bit value in the upper half", x16, kSingle, "PV>1234", 0, {0x12340000}, {}},
      {"32-bit value", TestGate('Y', ZYL_MEM_INT32_ALT), kSingle, "PV>00012345", 0, {0x00012345}, {}},
      {"bit set", TestGate('X', ZYL_MEM_DIGITAL).Bit(3), kSingle, "PV>0008", 0, {0x00010000}, {}},
      {"bit clear", TestGate('X', ZYL_MEM_DIGITAL).Bit(3), kSingle, "PV>0007", 0, {0}, {}},
      {"free float", TestGate('F', ZYL_MEM_FLOAT), kSingle, "PV123.4", 0, {AsWord(123.4f)}, {}},
      {"channel matches", TestGate('Y', ZYL_MEM_INT32).Channel('1'), kSingle, "1PV>01", 0, {1}, {}},
      {"channel differs", TestGate('Y', ZYL_MEM_INT32).Channel('1'), kSingle, "2PV>01", 1, {U},
       {"ZYLTA> StoreData() wrong channel nr in reply"}},
      {"mnemonic differs", x16, kSingle, "PW>01", 1, {U}, {"ZYLTA> StoreData() wrong mnemonic in reply"}},
      {"reply shorter than a mnemonic", x16, kSingle, "P", 1, {U}, {"ZYLTA> StoreData() wrong mnemonic in reply"}},
      // A failed decode leaves the host's last good value, not a half-exchanged word.
      {"failed hex", x16, kSingle, "PV0001", 1, {U}, {kIllegalHex}},
      {"failed bit read", TestGate('X', ZYL_MEM_DIGITAL).Bit(3), kSingle, "PV>zz", 1, {U}, {kIllegalHex}},
      {"packed text refused part way", TestGate('F', ZYL_MEM_FLOAT), kSingle, "PV@O\x10", 1, {U},
       {"ZYLTA> StoreData() illegal Packed IEEE float, '01 PV'"}},
      {"empty value text", x16, kSingle, "PV", 1, {U}, {kIllegalHex}},
      {"bit number beyond the word", TestGate('X', ZYL_MEM_DIGITAL).Bit(32), kSingle, "PV>0008", 1, {U},
       {"ZYLTA> StoreData() illegal bitnumber, '01 PV'"}},

      {"block", TestGate(x16).Composite(0, 3).Elements(3), kBlock, "PV\x1E>01\x1F>02\x1F>03", 0, {1, 2, 3}, {}},
      {"member, no half-word exchange", TestGate(x16).Composite(1, 3), kSingle, "PV\x1E>01\x1F>02\x1F>03", 0, {2}, {}},
      {"empty first and last fields", TestGate(x16).Composite(0, 3).Elements(3), kBlock, "PV\x1E\x1F>02\x1F", 0,
       {0, 2, 0}, {}},
      {"two fields for three", TestGate(x16).Composite(0, 3).Elements(3), kBlock, "PV\x1E>01\x1F>02", 1, {1, U, U},
       {kCompError}},
      {"four fields for three", TestGate(x16).Composite(0, 3).Elements(3), kBlock, "PV\x1E>01\x1F>02\x1F>03\x1F>04", 0,
       {1, 2, 3}, {}},
      {"field of 19 characters", TestGate(x16).Composite(0, 1), kBlock, "PV\x1E>" + std::string(17, '0') + "9", 0, {9},
       {}},
      {"field of 20 characters", TestGate(x16).Composite(0, 1), kBlock, "PV\x1E>" + std::string(18, '0') + "9", 1, {U},
       {kCompError}},
      {"no RS", TestGate(x16).Composite(0, 1), kBlock, "PV>01", 1, {U},
       {"ZYLTA> StoreData() no RS at begin comp. data"}},
      {"block of size 0", TestGate(x16).Composite(1, 0), kBlock, "PV\x1E", 0, {U}, {}},
      {"letter without a composite text", TestGate('Q', ZYL_MEM_INT16).Composite(0, 2).Elements(2), kBlock,
       "PV\x1E\x1F>02", 1, {0, U}, {"ZYLTA> StoreData() wrong data format for comp. block"}},
      {"float block", TestGate('F', ZYL_MEM_FLOAT).Composite(0, 3).Elements(3), kBlock,
       "PV\x1E" "12.5\x1F@O\x78@@\x1F" "012-3", 0, {AsWord(12.5f), AsWord(1.0f), AsWord(-12.3f)}, {}},

      // The host's cells bound what is stored.
      {"block larger than the cells handed over", TestGate(x16).Composite(0, 3).Elements(2), kBlock,
       "PV\x1E>01\x1F>02\x1F>03", 1, {U, U},
       {"ZYLTA> StoreData() comp. block larger than the cells handed over, '01 PV'"}},
      {"element count 0 hands over one cell", TestGate(x16).Composite(0, 1).Elements(0), kBlock, "PV\x1E>07", 0, {7},
       {}},
      {"element count 0 and a block of two", TestGate(x16).Composite(0, 2).Elements(0), kBlock, "PV\x1E>07\x1F>08", 1,
       {U}, {"ZYLTA> StoreData() comp. block larger than the cells handed over, '01 PV'"}},
      {"string block into 4-byte cells", TestGate('S', ZYL_MEM_FLOAT).Composite(0, 2).Elements(2), kBlock,
       "PV\x1E'ab\x1F'cd", 1, {U, U},
       {"ZYLTA> StoreData() comp. STRING data on a gate that is not STRING, '01 PV'"}},
      {"string member into a 4-byte cell", TestGate('S', ZYL_MEM_INT32).Composite(1, 2), kSingle, "PV\x1E'ab\x1F'cd", 1,
       {U}, {"ZYLTA> StoreData() comp. STRING data on a gate that is not STRING, '01 PV'"}},

      // A composite read reports the field it stored.
      {"member outside its block", TestGate(x16).Composite(3, 3), kSingle, "PV\x1E>01\x1F>02\x1F>03", 1, {U},
       {"ZYLTA> StoreData() comp. offset not below comp. size, '01 PV'"}},
      {"member whose field fails", TestGate(x16).Composite(1, 3), kSingle, "PV\x1E>01\x1Fxx\x1F>03", 1, {U},
       {kIllegalHex}},
      {"member whose neighbour fails", TestGate(x16).Composite(0, 3), kSingle, "PV\x1E>01\x1Fxx\x1F>03", 0, {1},
       {kIllegalHex}},
      {"block with a failed first field", TestGate(x16).Composite(0, 3).Elements(3), kBlock, "PV\x1Exx\x1F>02\x1F>03",
       1, {U, 2, 3}, {kIllegalHex}},
  };
  for (const NumericCase &c : cases) {
    SCOPED_TRACE(c.name);
    // As many guarded cells as the row expects, so Words() compares every cell, including those
    // that must stay U.
    HostCells cells(sizeof(uint32_t), c.cells.size());
    TestGate gate = c.gate;
    gate.Cells(cells.cells());
    zyltest::LogCapture log;
    EXPECT_EQ(c.result, Store(gate, c.data, c.mode));
    EXPECT_EQ(c.cells, cells.Words());
    EXPECT_EQ(c.log, log.texts());
    EXPECT_TRUE(cells.GuardsIntact());
  }
}

struct StringCase {
  const char *name;
  TestGate gate;
  StoreMode mode;
  std::string data;
  int32_t result;
  std::vector<std::string> cells;
  std::vector<std::string> log;
};

TEST(StoreData, StringCells) {
  // String cells lie ZYL_STRING_CELL_SIZE bytes apart; c18 is long enough that a wrong stride
  // would move text into the next cell.
  const TestGate s('S', ZYL_MEM_STRING);
  const std::string c18(18, 'c');
  const std::vector<StringCase> cases = {
      {"string gate", s, kSingle, "PV'Loop 1", 0, {"Loop 1"}, {}},
      {"100 characters keep 80", s, kSingle, "PV'" + std::string(100, 'a'), 0, {std::string(80, 'a')}, {}},
      {"string block, 81 bytes apart", TestGate(s).Composite(0, 3).Elements(3), kBlock,
       "PV\x1E'ab\x1F'" + c18 + "\x1F", 0, {"ab", c18, ""}, {}},
      {"string member", TestGate(s).Composite(1, 2), kSingle, "PV\x1E'ab\x1F'cd", 0, {"cd"}, {}},
      {"string field without quote", TestGate(s).Composite(0, 2).Elements(2), kBlock, "PV\x1E'ab\x1F" "cd", 1,
       {"ab", kUntouchedText}, {"ZYLTA> StoreData() illegal STRING format, '01 PV'"}},
      {"numeric block on a string gate", TestGate('X', ZYL_MEM_STRING).Composite(0, 2).Elements(2), kBlock,
       "PV\x1E>01\x1F>02", 1, {kUntouchedText, kUntouchedText},
       {"ZYLTA> StoreData() comp. numeric data on a STRING gate, '01 PV'"}},
  };
  for (const StringCase &c : cases) {
    SCOPED_TRACE(c.name);
    HostCells cells(ZYL_STRING_CELL_SIZE, c.cells.size());
    TestGate gate = c.gate;
    gate.Cells(cells.cells());
    zyltest::LogCapture log;
    EXPECT_EQ(c.result, Store(gate, c.data, c.mode));
    for (size_t i = 0; i < c.cells.size(); ++i) EXPECT_EQ(c.cells[i], cells.Text(i)) << "cell " << i;
    EXPECT_EQ(c.log, log.texts());
    EXPECT_TRUE(cells.GuardsIntact());
  }
}

// CheckCells makes the gate-against-cells checks before any traffic, naming in its message the
// step it is given (here BlockRead or SingleRead).
TEST(CheckCells, RefusesBeforeAnyTraffic) {
  const TestGate x16('X', ZYL_MEM_INT16);
  struct Case {
    const char *name;
    TestGate gate;
    StoreMode mode;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain gate", x16, kSingle, ""},
      {"block that fits", TestGate(x16).Composite(0, 3).Elements(3), kBlock, ""},
      {"block larger than the cells", TestGate(x16).Composite(0, 3).Elements(2), kBlock,
       "ZYLTA> BlockRead() comp. block larger than the cells handed over, '01 PV'"},
      {"element count below 1 counts as 1", TestGate(x16).Composite(0, 1).Elements(-5), kBlock, ""},
      {"element count below 1, block of 2", TestGate(x16).Composite(0, 2).Elements(-5), kBlock,
       "ZYLTA> BlockRead() comp. block larger than the cells handed over, '01 PV'"},
      {"string block on a float gate", TestGate('S', ZYL_MEM_FLOAT).Composite(0, 2).Elements(2), kBlock,
       "ZYLTA> BlockRead() comp. STRING data on a gate that is not STRING, '01 PV'"},
      {"numeric block on a string gate", TestGate('F', ZYL_MEM_STRING).Composite(0, 2).Elements(2), kBlock,
       "ZYLTA> BlockRead() comp. numeric data on a STRING gate, '01 PV'"},
      {"string block on a string gate", TestGate('S', ZYL_MEM_STRING).Composite(0, 2).Elements(2), kBlock, ""},
      {"member outside its block", TestGate(x16).Composite(2, 2), kSingle,
       "ZYLTA> BlockRead() comp. offset not below comp. size, '01 PV'"},
      {"bit number beyond the word", TestGate('X', ZYL_MEM_DIGITAL).Bit(-2), kSingle,
       "ZYLTA> BlockRead() illegal bitnumber, '01 PV'"},
  };
  // Four zeroed words handed to each gate; they only need to exist, since CheckCells looks at the
  // gate, not at the values.
  uint32_t cells[4] = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestGate gate = c.gate;
    gate.Cells(cells);
    zyltest::LogCapture log;
    // 0 accepts and 1 refuses, and a refusal logs exactly one line.
    EXPECT_EQ(c.message.empty() ? 0 : 1, convert::CheckCells(gate, c.mode, "BlockRead"));
    EXPECT_EQ(c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message}, log.texts());
  }
  zyltest::LogCapture log;
  // x16 was never given cells, so even a plain single read is refused.
  EXPECT_EQ(1, convert::CheckCells(x16, kSingle, "SingleRead"));
  EXPECT_EQ(std::vector<std::string>{"ZYLTA> SingleRead() no value cells, '01 PV'"}, log.texts());
}

// One composite write: the gate, the cells and string text the host hands over, the value
// argument, and the expected result, text and log.
struct WriteCase {
  const char *name;
  TestGate gate;
  std::vector<uint32_t> cells;  // numeric cells handed over (none: one string cell)
  std::string cellText;         // the string cell's bytes
  uint32_t value;
  int32_t result;
  std::string text;
  std::vector<std::string> log;
};

TEST(PutBlockData, CompositeWriteTexts) {
  const TestGate x16('X', ZYL_MEM_INT16);
  const TestGate s('S', ZYL_MEM_STRING);
  const std::vector<WriteCase> cases = {
      {"member of a block of four", TestGate(x16).Composite(2, 4), {U}, "", 0x12, 0,
       "\x1E\x1F\x1F\x3E\x30\x30\x31\x32\x1F", {}},
      {"whole block", TestGate(x16).Composite(0, 3).Elements(3), {1, 2, 3}, "", 0, 0,
       "\x1E>0001\x1F>0002\x1F>0003", {}},
      {"float member", TestGate('F', ZYL_MEM_FLOAT).Composite(0, 2), {U}, "", AsWord(12.3f), 0, "\x1E" "12.30000\x1F",
       {}},
      {"float block", TestGate('F', ZYL_MEM_FLOAT).Composite(0, 2).Elements(2), {AsWord(12.3f), AsWord(-12.3f)}, "", 0,
       0, "\x1E" "12.30000\x1F-12.3000", {}},
      {"string member", TestGate(s).Composite(1, 2), {}, "ab", 0, 0, "\x1E\x1F'ab", {}},
      {"string member without NUL", TestGate(s).Composite(0, 1), {}, std::string(81, 'x'), 0, 0,
       "\x1E'" + std::string(80, 'x'), {}},
      {"not composite: empty text", x16, {U}, "", 0x12, 0, "", {}},
      {"string block", TestGate(s).Composite(0, 3).Elements(3), {}, "ab", 0, 1, "",
       {"ZYLTA> PutBlockData() wrong data format for comp. block"}},
      {"string member with a control character", TestGate(s).Composite(0, 2), {}, "a\x1F" "b", 0, 1, "",
       {"ZYLTA> PutBlockData() control character in STRING data, '01 PV'"}},
      {"block larger than the cells", TestGate(x16).Composite(0, 3).Elements(2), {1, 2}, "", 0, 1, "",
       {"ZYLTA> PutBlockData() comp. block larger than the cells handed over, '01 PV'"}},
      {"member outside its block", TestGate(x16).Composite(4, 4), {U}, "", 0x12, 1, "",
       {"ZYLTA> PutBlockData() comp. offset not below comp. size, '01 PV'"}},
      {"value too large for its field", TestGate('f', ZYL_MEM_FLOAT).Composite(0, 2).Elements(2),
       {AsWord(1.0f), AsWord(1234567.0f)}, "", 0, 1, "", {"ZYLTA> PutData() value too large for the field, '01 PV'"}},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    // No numeric cells in a row means it tests one string cell instead.
    const bool strings = c.cells.empty();
    HostCells cells(strings ? size_t{ZYL_STRING_CELL_SIZE} : sizeof(uint32_t), strings ? 1 : c.cells.size());
    if (strings) {
      // The cell is cleared and then the raw bytes are copied in, so a row can leave it without a
      // NUL (81 'x').
      cells.SetText(0, "");
      std::memcpy(cells.Cell(0), c.cellText.data(), c.cellText.size());
    }
    for (size_t i = 0; i < c.cells.size(); ++i) cells.SetWord(i, c.cells[i]);
    TestGate gate = c.gate;
    gate.Cells(cells.cells());
    // The full message buffer is pre-filled with 0xA5, and the length is preset to 0xFFFF so a
    // refusal can be seen to leave it alone.
    std::vector<uint8_t> out(ZYL_BUFFER_SIZE, 0xA5);
    uint32_t length = 0xFFFF;
    zyltest::LogCapture log;
    EXPECT_EQ(c.result, convert::PutBlockData(gate, c.value, out.data(), ZYL_BUFFER_SIZE, &length));
    if (c.result == 0) {
      EXPECT_EQ(c.text, zyltest::Bytes(out.data(), length));
      EXPECT_EQ(0, out[length]);
    } else {
      EXPECT_EQ(0xFFFFu, length);
    }
    EXPECT_EQ(c.log, log.texts());
    EXPECT_TRUE(cells.GuardsIntact());
  }
}

TEST(PutBlockData, StopsAtTheEndOfTheArea) {
  // Three words 1, 2 and 3 give the 18-character text "\x1E>0001\x1F>0002\x1F>0003", which needs
  // 19 bytes with its NUL.
  HostCells cells(sizeof(uint32_t), 3);
  for (uint32_t i = 0; i < 3; ++i) cells.SetWord(i, i + 1);
  const TestGate gate = TestGate('X', ZYL_MEM_INT16).Composite(0, 3).Elements(3).Cells(cells.cells());
  // Each capacity up to 18 must be refused with one log line, and nothing may be written past the
  // capacity.
  for (uint32_t capacity : {0u, 1u, 6u, 7u, 12u, 18u}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> out(capacity + 8, 0xA5);
    uint32_t length = 0;
    zyltest::LogCapture log;
    EXPECT_EQ(1, convert::PutBlockData(gate, 0, out.data(), capacity, &length));
    for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(0xA5, out[i]);
    ASSERT_EQ(1u, log.lines().size());
  }
  std::vector<uint8_t> out(19);
  uint32_t length = 0;
  // At 19 the text fits, and the length returned, 18, excludes the NUL.
  EXPECT_EQ(0, convert::PutBlockData(gate, 0, out.data(), 19, &length));
  EXPECT_EQ(18u, length);
}

}  // namespace
