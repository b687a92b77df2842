// The text of each format letter, both ways: what goes on the wire for a
// value, what a reply's field gives, and what is refused and why; and the
// message each refusal gets from the step that owns it.
#include "convert/field_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "convert/reply_storage.h"
#include "convert_fixture.h"
#include "log_capture.h"

namespace {

using zyltest::AsWord;
using zyltest::HostCells;
using zyltest::kUntouched;
using zyltest::LogLine;
using zyltest::TestGate;
using zyltorm::convert::FieldResult;
namespace convert = zyltorm::convert;

// Packed texts of the word 0x3DCCCCCD, the five-byte form for 'P' and the seven-byte form for 'p';
// reading the 'P' one back gives 0x3DCCCC00, because 'P' carries no low 8 bits.
constexpr const char kPacked01P[] = "\x40\x4F\x5C\x73\x4C";
constexpr const char kPacked01p[] = "\x40\x4F\x5C\x73\x4C\x73\x50";

// What one Encode() call produced: the encoder's own result type, and the text, which is left
// empty when the encoder refused.
template <typename Result>
struct Encoded {
  Result result;
  std::string text;
};

// The encoders as Encode() calls them: a letter's float or hex text, or the
// data text of a gate (PutData, which answers the host's 0 or 1).
auto FloatText(char letter) {
  // Adapts a float letter to the (value, out, capacity, length) shape shared by all three
  // encoders, so one Encode() template can drive float, hex and PutData texts alike.
  return [letter](uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
    return convert::PutFloatField(static_cast<uint8_t>(letter), value, out, capacity, length);
  };
}
auto HexText(char letter) {
  return [letter](uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
    return convert::PutHexField(static_cast<uint8_t>(letter), value, out, capacity, length);
  };
}
// The lambda captures the gate by copy, so a temporary TestGate passed in here may end before the
// encoder runs.
auto DataText(const GateRecord &gate) {
  return [gate](uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
    return convert::PutData(gate, value, out, capacity, length);
  };
}

// Encodes into an output area with guard bytes past its capacity. Result{}
// is success for both kinds of encoder: FieldResult::kOk and the host's 0.
template <typename Encoder>
auto Encode(Encoder encoder, uint32_t value, uint32_t capacity = 32) {
  using Result = decltype(encoder(value, nullptr, capacity, nullptr));
  // Eight guard bytes of 0xA5 follow the capacity; the check below fails if any encoder writes at
  // or past out[capacity].
  std::vector<uint8_t> out(capacity + 8, 0xA5);
  // 0xFFFF is a sentinel; a refused encode must leave it as it is, and a successful one must
  // overwrite it.
  uint32_t length = 0xFFFF;
  const Result result = encoder(value, out.data(), capacity, &length);
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(0xA5, out[i]) << "written past the capacity";
  // Result{} is kOk for the field encoders and 0 for PutData, so this one test covers both result
  // types.
  if (result != Result{}) {
    EXPECT_EQ(0xFFFFu, length) << "a refused text hands back no length";
    return Encoded<Result>{result, ""};
  }
  // The NUL sits at out[length], inside the capacity, so a text needs capacity length+1; for
  // example, ">00000012" takes 10.
  EXPECT_EQ(0, out[length]) << "NUL-terminated";
  return Encoded<Result>{result, zyltest::Bytes(out.data(), length)};
}

// One row of an encode table: the format letter, the 32-bit value word, and the exact text
// expected (or nothing, when the row is refused).
struct EncodeCase {
  char letter;
  uint32_t word;
  std::string text;
};

TEST(PutFloatField, TextOfEachFloatLetter) {
  // 'I' and 'J' write five characters where the point also carries the sign ('.' for positive, '-'
  // for negative), e.g. 12.3 gives "012.3" and -12.3 gives "012-3"; 'F' fills eight characters and
  // 'f' six, sign included; zero of either sign goes out unsigned.
  const std::vector<EncodeCase> cases = {
      {'P', 0x3F800000, "\x40\x4F\x78\x40\x40"},
      {'p', 0x3F800000, "\x40\x4F\x78\x40\x40\x40\x40"},
      {'p', 0xC0200000, "\x40\x70\x42\x40\x40\x40\x40"},
      {'p', 0x3DCCCCCD, kPacked01p},
      {'P', 0x3DCCCCCD, kPacked01P},
      {'I', AsWord(12.3f), "012.3"},
      {'I', AsWord(-12.3f), "012-3"},
      {'J', AsWord(-0.5f), "000-5"},
      {'I', AsWord(1234.5f), "1234."},
      {'J', AsWord(-1234.5f), "1234-"},
      {'J', AsWord(-1234.0f), "1234-"},
      {'I', AsWord(12345.0f), "12345"},
      {'I', AsWord(0.0f), "000.0"},
      {'J', AsWord(-0.0f), "000.0"},
      {'F', AsWord(12.3f), "12.30000"},
      {'F', AsWord(-12.3f), "-12.3000"},
      {'F', AsWord(12345678.0f), "12345678"},
      {'F', AsWord(-1234567.0f), "-1234567"},
      {'F', AsWord(0.1234567f), "0.123457"},
      {'f', AsWord(12.3f), "12.300"},
      {'f', AsWord(-12.3f), "-12.30"},
      {'f', AsWord(123456.0f), "123456"},
      // Cut to the field, never rounded again: the dropped digits would round up.
      {'F', AsWord(123.45678f), "123.4567"},  // "%f" gives 123.456779
      {'F', AsWord(-12.34567f), "-12.3456"},  // -12.345670
      {'f', AsWord(1.23456f), "1.2345"},      // 1.234560
      {'f', AsWord(-1.23456f), "-1.234"},
      // The smallest values that still show in their field.
      {'f', AsWord(0.0004f), "0.0004"},
      {'F', AsWord(0.000001f), "0.000001"},
      {'I', AsWord(0.05f), "000.1"},
      {'p', 0x00000001, "\x40\x40\x40\x40\x40\x40\x50"},
  };
  for (const EncodeCase &c : cases) {
    // The word is traced in decimal, so a failure names both the letter and the value it failed
    // on.
    SCOPED_TRACE(std::string(1, c.letter) + " " + std::to_string(c.word));
    const auto got = Encode(FloatText(c.letter), c.word);
    EXPECT_EQ(FieldResult::kOk, got.result);
    EXPECT_EQ(c.text, got.text);
  }
}

// Each refused value must come back with its own reason and with no log line, since only PutData
// and StoreData turn a reason into a message.
TEST(PutFloatField, RefusesWhatWouldGoOutWrong) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const FieldResult kTooWide = FieldResult::kTooWide;
  const FieldResult kTooSmall = FieldResult::kTooSmall;
  const FieldResult kNotFinite = FieldResult::kNotFinite;
  // kTooWide marks a text that would lose leading digits or its sign, kTooSmall a non-zero value
  // whose text would read back as zero, and kNotFinite NaN or infinity (0x7F800000 is +infinity);
  // a letter that is not a float letter gives kShouldBeFloat.
  const std::vector<std::pair<EncodeCase, FieldResult>> cases = {
      {{'F', AsWord(100000000.0f), ""}, kTooWide},  // would go as 10000000
      {{'F', AsWord(-12345678.0f), ""}, kTooWide},
      {{'f', AsWord(1234567.0f), ""}, kTooWide},  // would go as 123456
      {{'I', AsWord(123456.0f), ""}, kTooWide},   // would go as 12345
      {{'J', AsWord(-12345.0f), ""}, kTooWide},   // would go as 12345, positive
      {{'I', AsWord(99999.96f), ""}, kTooWide},   // rounds to 100000.0
      // Non-zero values whose text would read back as zero.
      {{'f', AsWord(0.00004f), ""}, kTooSmall},  // would go as 0.0000
      {{'F', AsWord(0.0000004f), ""}, kTooSmall},
      {{'f', AsWord(-0.00004f), ""}, kTooSmall},  // would go as -0.000
      {{'F', AsWord(-0.000001f), ""}, kTooSmall},  // would go as -0.00000
      {{'I', AsWord(0.04f), ""}, kTooSmall},      // would go as 000.0
      {{'J', AsWord(-0.04f), ""}, kTooSmall},
      {{'P', 0x000000FF, ""}, kTooSmall},  // P drops the low 8 bits
      {{'F', AsWord(nan), ""}, kNotFinite},
      {{'f', AsWord(-inf), ""}, kNotFinite},
      {{'I', AsWord(inf), ""}, kNotFinite},
      {{'J', AsWord(-nan), ""}, kNotFinite},
      {{'P', AsWord(nan), ""}, kNotFinite},
      {{'p', 0x7F800000, ""}, kNotFinite},
      {{'X', AsWord(1.0f), ""}, FieldResult::kShouldBeFloat},
      {{'S', AsWord(1.0f), ""}, FieldResult::kShouldBeFloat},
  };
  for (const auto &[c, reason] : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + " " + std::to_string(c.word));
    // A fresh capture for each row, so a line logged by one row cannot be charged to another.
    zyltest::LogCapture log;
    EXPECT_EQ(reason, Encode(FloatText(c.letter), c.word).result);
    EXPECT_TRUE(log.lines().empty()) << "the step that owns the message logs it";
  }
}

TEST(PutHexField, TextOfEachHexLetter) {
  // Each text starts with '>' and uses uppercase digits: 'B' pads to 2 digits, 'X' to 4, 'Y' to 8,
  // and 'Z' uses no padding; these are minimum widths, since 0x1234 still gives four digits under
  // 'B'.
  const std::vector<EncodeCase> cases = {
      {'B', 0x1234, ">1234"},     {'X', 0x1234, ">1234"}, {'Y', 0x1234, ">00001234"},
      {'Z', 0x1234, ">1234"},     {'B', 0x5, ">05"},      {'X', 0xAB, ">00AB"},
      {'Y', 0xD2, ">000000D2"},   {'Z', 0, ">0"},         {'Z', 0xFFFFFFFF, ">FFFFFFFF"},
  };
  for (const EncodeCase &c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + " " + std::to_string(c.word));
    const auto got = Encode(HexText(c.letter), c.word);
    EXPECT_EQ(FieldResult::kOk, got.result);
    EXPECT_EQ(c.text, got.text);
  }
  zyltest::LogCapture log;
  // A float letter given to the hex encoder is refused with kShouldBeHex, and, as with the float
  // refusals, nothing is logged.
  EXPECT_EQ(FieldResult::kShouldBeHex, Encode(HexText('F'), 1).result);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Encoders, RefuseATextThatDoesNotFitTheArea) {
  // The gate serves only the PutData call further on; the first two calls drive the field encoders
  // directly.
  const TestGate gate('Y', ZYL_MEM_INT32);
  EXPECT_EQ(">00000012", Encode(HexText('Y'), 0x12, 10).text);
  zyltest::LogCapture log;
  // ">00000012" is nine characters, so with its NUL it needs ten; a capacity of 9 is refused, as
  // is a seven-character 'p' text in 7.
  EXPECT_EQ(FieldResult::kTextTooLong, Encode(HexText('Y'), 0x12, 9).result);
  EXPECT_EQ(FieldResult::kTextTooLong, Encode(FloatText('p'), 0, 7).result);
  EXPECT_TRUE(log.lines().empty());
  // PutData turns the same kind of refusal into the host's 1 and a level-8 log line naming the
  // gate.
  EXPECT_EQ(1, Encode(DataText(gate), 0x12, 0).result);
  EXPECT_EQ((std::vector<LogLine>{{8, "ZYLTA> PutData() data text too long for the message, '01 PV'"}}), log.lines());
}

TEST(PutData, EncoderChosenByMemType) {
  // PutData picks the encoder from the gate's memory type: a FLOAT gate gets the letter's float
  // text, an INT16 gate its hex text.
  EXPECT_EQ("12.30000", Encode(DataText(TestGate('F', ZYL_MEM_FLOAT)), AsWord(12.3f)).text);
  EXPECT_EQ(">0012", Encode(DataText(TestGate('X', ZYL_MEM_INT16)), 0x12).text);
  zyltest::LogCapture log;
  // A letter that does not match the memory type is refused with 1 in both directions, each time
  // with its own message, in the order of the calls.
  EXPECT_EQ(1, Encode(DataText(TestGate('X', ZYL_MEM_FLOAT)), 0x12).result);
  EXPECT_EQ(1, Encode(DataText(TestGate('F', ZYL_MEM_INT32)), 0x12).result);
  EXPECT_EQ((std::vector<std::string>{"ZYLTA> PutData() data format should be float, '01 PV'",
                                      "ZYLTA> PutData() data format should be Hex, '01 PV'"}),
            log.texts());
}

TEST(PutData, StringCellText) {
  // One string cell, read through a gate whose letter 'S' matches the STRING memory type.
  HostCells cells(ZYL_STRING_CELL_SIZE, 1);
  const TestGate gate = TestGate('S', ZYL_MEM_STRING).Cells(cells.cells());
  cells.SetText(0, "Loop 1 setpoint");
  // The text is a leading quote and then the cell's text up to its NUL; an empty cell gives the
  // quote alone.
  EXPECT_EQ("'Loop 1 setpoint", Encode(DataText(gate), 0, 100).text);
  cells.SetText(0, "");
  EXPECT_EQ("'", Encode(DataText(gate), 0, 100).text);
  // A cell without its NUL is read for its 80 characters, not beyond.
  std::memset(cells.Cell(0), 'x', ZYL_STRING_CELL_SIZE);
  // Although the cell has no NUL, only 80 characters are sent, and the guards show that nothing
  // past the cell was read into.
  EXPECT_EQ("'" + std::string(80, 'x'), Encode(DataText(gate), 0, 100).text);
  EXPECT_TRUE(cells.GuardsIntact());
}

TEST(PutData, RefusesControlCharactersInAString) {
  HostCells cells(ZYL_STRING_CELL_SIZE, 1);
  const TestGate gate = TestGate('S', ZYL_MEM_STRING).Cells(cells.cells());
  // The literal is split after \x03 so the escape ends there; \x1E and \x1F are also the composite
  // block separators and are refused like the other control characters.
  for (const char *text : {"ab\x03" "cd", "\x1F", "tab\there", "x\x1E"}) {
    SCOPED_TRACE(text);
    cells.SetText(0, text);
    zyltest::LogCapture log;
    EXPECT_EQ(1, Encode(DataText(gate), 0).result);
    EXPECT_EQ((std::vector<LogLine>{{8, "ZYLTA> PutData() control character in STRING data, '01 PV'"}}),
              log.lines());
  }
  // Among the shown bytes, only those below 0x20 are refused; 0x7F and 0xB0 go out as they are.
  cells.SetText(0, "\x7F\xB0");
  EXPECT_EQ("'\x7F\xB0", Encode(DataText(gate), 0).text);
}

// ---- decoding --------------------------------------------------------------

struct Decoded {
  // What a decoder returned, and the cell as the decoder left it.
  FieldResult result;
  uint32_t cell;
};

// The field in a heap block of its exact length, without a NUL after it. A
// decoder logs nothing, whatever the field.
template <typename Decoder>
Decoded Decode(Decoder decoder, const std::string &text) {
  // The bytes sit in a block of exactly the field's size with no NUL after them, so a decoder that
  // read past length would run off its allocation.
  const std::vector<uint8_t> field(text.begin(), text.end());
  // kUntouched is preset so that a refusal that wrote the cell anyway would be seen.
  uint32_t cell = kUntouched;
  zyltest::LogCapture log;
  const FieldResult result = decoder(field.data(), static_cast<uint32_t>(field.size()), &cell);
  // Decoders only return reasons; the message comes from the step that called them.
  EXPECT_TRUE(log.lines().empty()) << "the step that owns the message logs it";
  return {result, cell};
}

// The same adapter idea for reading: the letter is fixed, so Decode() can treat float and hex
// decoders the same way.
auto FloatField(char letter) {
  return [letter](const uint8_t *field, uint32_t length, uint32_t *word) {
    return convert::GetFloatField(static_cast<uint8_t>(letter), field, length, word);
  };
}
// GetHexField takes no letter; the hex letters are read alike.
const auto HexField = convert::GetHexField;

struct DecodeCase {
  char letter;
  std::string text;
  uint32_t word;
};

TEST(GetFloatField, TextsOfAllThreeKinds) {
  // Every float letter reads the TCP form where the point carries the sign, as "012-3" gives
  // -12.3; a leading '-' is the point under 'I' ("-1234" gives -0.1234) but a sign under 'J' and
  // 'F'; a text that opens with a packed byte is read as packed under any float letter, including
  // a short one.
  const std::vector<DecodeCase> cases = {
      {'F', "12.34", AsWord(12.34f)},
      {'F', "123.4", AsWord(123.4f)},
      {'I', "012-3", AsWord(-12.3f)},
      {'J', "012-3", AsWord(-12.3f)},
      {'P', "012-3", AsWord(-12.3f)},
      {'F', "12-34", AsWord(-12.34f)},
      {'I', "-1234", AsWord(-0.1234f)},
      {'J', "-1234", AsWord(-1234.0f)},
      {'F', "-1234", AsWord(-1234.0f)},
      {'F', "-  12", AsWord(-12.0f)},
      {'F', " 7.5", AsWord(7.5f)},
      {'F', "12.5ab", AsWord(12.5f)},
      {'F', "1.5E2", AsWord(150.0f)},  // the library's exponent is taken
      {'f', "-0.000", AsWord(-0.0f)},
      {'P', "\x40\x4F\x78\x40\x40", 0x3F800000},
      {'p', "\x40\x4F\x78\x40\x40\x40\x40", 0x3F800000},
      {'p', "\x40\x70\x42\x40\x40\x40\x40", 0xC0200000},
      {'P', kPacked01P, 0x3DCCCC00},
      {'p', kPacked01p, 0x3DCCCCCD},
      {'F', kPacked01p, 0x3DCCCCCD},
      {'F', "\x40\x4F", 0x3C000000},
      {'F', "@", 0},
      {'p', "\x40\x4F\x78\x40\x40\x40\x70\x01\x02", 0x3F800003},
  };
  for (const DecodeCase &c : cases) {
    // The text is traced between quotes so leading and trailing spaces show.
    SCOPED_TRACE(std::string(1, c.letter) + " '" + c.text + "'");
    const Decoded got = Decode(FloatField(c.letter), c.text);
    EXPECT_EQ(FieldResult::kOk, got.result);
    EXPECT_EQ(c.word, got.cell);
  }
}

TEST(GetFloatField, PackedTextsKeepTheirBits) {
  // A 'p' write followed by a 'p' read must give back every bit, for denormals of either sign, the
  // largest finite float and an arbitrary pattern.
  for (uint32_t word : {0x3F800000u, 0xC0200000u, 0x3DCCCCCDu, 0x00000001u, 0x80000001u, 0x7F7FFFFFu, 0x12345678u}) {
    std::vector<uint8_t> text(16);
    uint32_t length = 0;
    uint32_t back = 0;
    ASSERT_EQ(FieldResult::kOk, convert::PutFloatField('p', word, text.data(), 16, &length));
    ASSERT_EQ(FieldResult::kOk, convert::GetFloatField('p', text.data(), length, &back));
    EXPECT_EQ(word, back);
  }
  // Read, a packed text is the instrument's exact word, whatever it holds.
  EXPECT_EQ(0x7FC00000u, Decode(FloatField('p'), "\x40\x5F\x7C\x40\x40\x40\x40").cell);
}

TEST(GetFloatField, RefusedTextsLeaveTheCell) {
  const FieldResult packed = FieldResult::kIllegalPackedFloat;
  const FieldResult tcp = FieldResult::kIllegalTcpFloat;
  const FieldResult free = FieldResult::kIllegalFreeFloat;
  // Packed texts are refused for a byte out of range even part way through, TCP texts for a
  // malformed body, and free texts that are empty, non-numeric, NaN, infinite or beyond float
  // range (1e39, -4e38).
  const std::vector<std::pair<DecodeCase, FieldResult>> cases = {
      {{'F', "\x40\x4F\x78\x3F\x40", 0}, packed},  // the bits so far are not stored
      {{'P', "\x40\x80", 0}, packed},
      {{'p', "\x40\x4F\x78\x40\x40\x40\xC0", 0}, packed},
      {{'I', "-  12", 0}, tcp},
      {{'F', "inf-9", 0}, tcp},
      {{'F', "abc", 0}, free},
      {{'F', "", 0}, free},
      {{'F', "nan", 0}, free},
      {{'F', "inf", 0}, free},
      {{'F', "-INFINITY", 0}, free},
      {{'F', "1e39", 0}, free},
      {{'F', "-4e38", 0}, free},
      {{'F', ".", 0}, free},
  };
  for (const auto &[c, reason] : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + " '" + c.text + "'");
    const Decoded got = Decode(FloatField(c.letter), c.text);
    EXPECT_EQ(reason, got.result);
    // Every refusal leaves the cell as it found it, so the host keeps its last good value.
    EXPECT_EQ(kUntouched, got.cell);
  }
}

TEST(GetHexField, Texts) {
  // The letter sets only the width a hex text is written with; any is read.
  const std::vector<DecodeCase> cases = {
      {'B', ">00FF", 255},     {'X', ">00FF", 255}, {'Y', ">00FF", 255},       {'Z', ">00FF", 255},
      {'X', ">ff", 255},       {'X', "> 1F", 31},   {'Y', ">FFFFFFFF", 0xFFFFFFFF},
      {'Y', ">000000001", 1},  {'Z', ">0000000000000000AB", 0xAB},            {'X', ">12G", 0x12},
      {'X', ">0", 0},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.text);
    const Decoded got = Decode(HexField, c.text);
    EXPECT_EQ(FieldResult::kOk, got.result);
    EXPECT_EQ(c.word, got.cell);
  }
}

TEST(GetHexField, RefusedTextsLeaveTheCell) {
  // The limit is the value's 32 bits, not the digit count: ">123456789" and ">1FFFFFFFF" are
  // refused while a zero-padded field is read; a missing '>', no digits, a sign, a 0x prefix or a
  // NUL in front are refused too.
  for (const std::string &text : std::vector<std::string>{"00FF", ">", "", "> ", ">G", ">123456789", ">1FFFFFFFF", ">-1", ">+1", ">0x1F",
                                 ">0X1F", std::string("\0>1", 3)}) {
    SCOPED_TRACE(text);
    const Decoded got = Decode(HexField, text);
    EXPECT_EQ(FieldResult::kIllegalHex, got.result);
    EXPECT_EQ(kUntouched, got.cell);
  }
}

TEST(Decoders, ReadNoFurtherThanTheField) {
  // Inside a composite block a field runs on into the next one.
  const std::string block = ">12>34";
  uint32_t cell = 0;
  const auto *bytes = reinterpret_cast<const uint8_t *>(block.data());
  // With length 3, only ">12" is read, not the ">34" that follows it in the block.
  EXPECT_EQ(FieldResult::kOk, convert::GetHexField(bytes, 3, &cell));
  EXPECT_EQ(0x12u, cell);
  const std::string floats = "12345";
  bytes = reinterpret_cast<const uint8_t *>(floats.data());
  // Length 2 of "12345" gives 12.0, so a free float also stops at the field's end.
  EXPECT_EQ(FieldResult::kOk, convert::GetFloatField('F', bytes, 2, &cell));
  EXPECT_EQ(AsWord(12.0f), cell);
}

TEST(GetStringField, KeepsAtMost80Characters) {
  struct Case {
    std::string field;
    std::string text;
  };
  // The quote is stripped, at most 80 characters are kept, and an embedded NUL ends the text
  // ("ab\0cd" gives "ab").
  for (const Case &c : std::vector<Case>{{"'" + std::string(100, 'a'), std::string(80, 'a')},
                                         {"'", ""},
                                         {"'Loop 1", "Loop 1"},
                                         {std::string("'ab\0cd", 6), "ab"}}) {
    SCOPED_TRACE(c.field);
    HostCells cells(ZYL_STRING_CELL_SIZE, 1);
    // GetStringField takes a reference to a char array of the cell size, so the raw cell memory is
    // viewed as one.
    auto &cell = *static_cast<char(*)[ZYL_STRING_CELL_SIZE]>(cells.cells());
    const std::vector<uint8_t> field(c.field.begin(), c.field.end());
    EXPECT_EQ(FieldResult::kOk, convert::GetStringField(field.data(), static_cast<uint32_t>(field.size()), cell));
    EXPECT_EQ(c.text, cells.Text(0));
    EXPECT_TRUE(cells.GuardsIntact());
  }
}

TEST(GetStringField, RefusedWithoutQuote) {
  HostCells cells(ZYL_STRING_CELL_SIZE, 1);
  auto &cell = *static_cast<char(*)[ZYL_STRING_CELL_SIZE]>(cells.cells());
  zyltest::LogCapture log;
  const std::vector<uint8_t> field{'a', 'b'};
  // A field without its quote is refused, and so is an empty one.
  EXPECT_EQ(FieldResult::kIllegalString, convert::GetStringField(field.data(), 2, cell));
  EXPECT_EQ(FieldResult::kIllegalString, convert::GetStringField(field.data(), 0, cell));
  // The cell still holds its 81 'z' fill, so a refusal writes nothing.
  EXPECT_EQ(std::string(81, 'z'), cells.Text(0));
  EXPECT_TRUE(log.lines().empty());
}

// ---- the messages of refusals ----------------------------------------------

// Each reason gets its message from the step that owns it, with the gate's
// address (and the step's name where the message has one). A numeric field's
// refusal reads as PutData's inside a block too.
TEST(FieldRefusals, MessageOfEachReasonThroughItsStep) {
  // The three steps that own messages: StoreData for reads, PutData for single writes, and
  // PutBlockData for composite writes.
  enum class Step { kStoreData, kPutData, kPutBlockData };
  struct Case {
    FieldResult reason;
    Step step;
    TestGate gate;
    // The column has two uses: it is the reply text for StoreData and the string cell's text for
    // the write steps.
    std::string data;   // StoreData: the reply text; the writes: the string cell's text
    uint32_t value;     // the writes' value word
    uint32_t capacity;  // the writes' output area
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TestGate s('S', ZYL_MEM_STRING);
  const std::vector<Case> cases = {
      {FieldResult::kIllegalPackedFloat, Step::kStoreData, TestGate('F', ZYL_MEM_FLOAT), "PV@\x80", 0, 0,
       "ZYLTA> StoreData() illegal Packed IEEE float, '01 PV'"},
      {FieldResult::kIllegalTcpFloat, Step::kStoreData, TestGate('I', ZYL_MEM_FLOAT), "PV-  12", 0, 0,
       "ZYLTA> StoreData() illegal TCP float, '01 PV'"},
      {FieldResult::kIllegalFreeFloat, Step::kStoreData, TestGate('F', ZYL_MEM_FLOAT), "PVabc", 0, 0,
       "ZYLTA> StoreData() illegal free float, '01 PV'"},
      {FieldResult::kIllegalHex, Step::kStoreData, TestGate('X', ZYL_MEM_INT16), "PV00FF", 0, 0,
       "ZYLTA> StoreData() illegal Hex format, '01 PV'"},
      {FieldResult::kIllegalString, Step::kStoreData, s, "PVab", 0, 0,
       "ZYLTA> StoreData() illegal STRING format, '01 PV'"},
      {FieldResult::kShouldBeFloat, Step::kPutData, TestGate('X', ZYL_MEM_FLOAT), "", 1, 32,
       "ZYLTA> PutData() data format should be float, '01 PV'"},
      {FieldResult::kShouldBeHex, Step::kPutData, TestGate('F', ZYL_MEM_INT32), "", 1, 32,
       "ZYLTA> PutData() data format should be Hex, '01 PV'"},
      {FieldResult::kNotFinite, Step::kPutData, TestGate('F', ZYL_MEM_FLOAT), "", AsWord(nan), 32,
       "ZYLTA> PutData() value is not a finite number, '01 PV'"},
      {FieldResult::kTooWide, Step::kPutData, TestGate('F', ZYL_MEM_FLOAT), "", AsWord(1e8f), 32,
       "ZYLTA> PutData() value too large for the field, '01 PV'"},
      {FieldResult::kTooSmall, Step::kPutData, TestGate('f', ZYL_MEM_FLOAT), "", AsWord(0.00004f), 32,
       "ZYLTA> PutData() value too small for the field, '01 PV'"},
      {FieldResult::kTextTooLong, Step::kPutData, TestGate('Y', ZYL_MEM_INT32), "", 1, 9,
       "ZYLTA> PutData() data text too long for the message, '01 PV'"},
      {FieldResult::kControlInString, Step::kPutData, s, "a\x03", 0, 32,
       "ZYLTA> PutData() control character in STRING data, '01 PV'"},
      {FieldResult::kNoValueCells, Step::kPutData, s, "", 0, 32, "ZYLTA> PutData() no value cells, '01 PV'"},
      // Inside a composite block: the string member's refusals name PutBlockData ...
      {FieldResult::kControlInString, Step::kPutBlockData, TestGate(s).Composite(0, 2), "a\x1F", 0, 32,
       "ZYLTA> PutBlockData() control character in STRING data, '01 PV'"},
      {FieldResult::kTextTooLong, Step::kPutBlockData, TestGate(s).Composite(0, 1), "abc", 0, 4,
       "ZYLTA> PutBlockData() data text too long for the message, '01 PV'"},
      // ... and a numeric member's read as PutData's.
      {FieldResult::kTextTooLong, Step::kPutBlockData, TestGate('Y', ZYL_MEM_INT32).Composite(0, 1), "", 1, 9,
       "ZYLTA> PutData() data text too long for the message, '01 PV'"},
      {FieldResult::kTooWide, Step::kPutBlockData, TestGate('f', ZYL_MEM_FLOAT).Composite(1, 2), "", AsWord(1e7f), 32,
       "ZYLTA> PutData() value too large for the field, '01 PV'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // String gates get one string-sized cell and numeric gates one 32-bit word.
    HostCells cells(c.gate.record.memType == ZYL_MEM_STRING ? size_t{ZYL_STRING_CELL_SIZE} : sizeof(uint32_t), 1);
    TestGate gate = c.gate;
    // The kNoValueCells row keeps the gate without cells, so PutData has nothing to read.
    if (c.reason != FieldResult::kNoValueCells) gate.Cells(cells.cells());
    // Only the write steps read the string cell; for StoreData the data is the reply itself.
    if (c.step != Step::kStoreData && c.gate.record.memType == ZYL_MEM_STRING) cells.SetText(0, c.data);
    // One spare byte past capacity, so the area is never empty, even for a capacity of 0.
    std::vector<uint8_t> area(c.capacity + 1);
    uint32_t length = 0;
    zyltest::LogCapture log;
    int32_t result = 0;
    switch (c.step) {
      case Step::kStoreData: {
        std::vector<uint8_t> reply(c.data.begin(), c.data.end());
        // A 0 byte follows the reply, as the receiver leaves it, but the length passed excludes
        // it.
        reply.push_back(0);
        result = convert::StoreData(gate, reply.data(), static_cast<uint32_t>(c.data.size()),
                                    convert::StoreMode::kSingleGate);
        break;
      }
      case Step::kPutData: result = convert::PutData(gate, c.value, area.data(), c.capacity, &length); break;
      case Step::kPutBlockData: result = convert::PutBlockData(gate, c.value, area.data(), c.capacity, &length); break;
    }
    // Every step reports a refusal to the host as 1, whatever the reason.
    EXPECT_EQ(1, result);
    // Exactly one line is logged, at level 8, carrying the step's name and the gate's address.
    EXPECT_EQ((std::vector<LogLine>{{8, c.message}}), log.lines());
  }
}

}  // namespace
