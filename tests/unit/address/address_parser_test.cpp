// The address parser and the single/block checks: one table of addresses with
// the result, the five GateAddress words, the station table and the exact log
// lines they give, then the behaviours that need a sequence of addresses.
#include "address/address_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using zyltest::LogLine;

// Every GateAddress word is filled with this pattern before a call, so any word the parser leaves
// alone still reads back as it. The signed bitNumber word takes the same bits through a cast.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Expected log lines at the two host levels. In the cases below, station registrations come at
// NOTICE and every refusal comes at NORMAL.
LogLine Normal(const std::string &text) { return {HOSTLOG_LEVEL_NORMAL, text}; }
LogLine Notice(const std::string &text) { return {HOSTLOG_LEVEL_NOTICE, text}; }
// The line expected when the pair "01" is first registered in a fresh context, where it takes
// index 0.
const LogLine kStation01 = Notice("ZYLTA> Station 0= group '0', unit '1'");

// The words as the host reads them, from the fields they hold.
struct Fields {
  // Character 3 of the address, as "01APVS" with channel 'A' shows. A blank there is stored as
  // 0x20.
  uint8_t channel;
  // The format letter, character 6 of the address.
  uint8_t letter;
  // Characters 4 and 5 of the address. They are stored byte for byte, even above 0x7F, as the
  // HighBytesStayInTheirFields case expects.
  uint8_t mnemonic1;
  uint8_t mnemonic2;
  // Size comes from characters 9 and 10 and offset from characters 7 and 8. Both stay 0 when the
  // address is not composite.
  uint8_t compSize;
  uint8_t compOffset;
  // -1 when the address has no bit digits, and also when the bit digits were refused.
  int32_t bitNumber;
};

// Builds the five words as the host reads them. channelFormat holds the channel in its top byte
// and the letter in its low byte. mnemonicComp holds the two mnemonic bytes on top, then size,
// then offset. fixedWord is always 32. For Plain('F') that gives channelFormat 0x20000046 and
// mnemonicComp 0x50560000.
GateAddress Pack(uint32_t station, const Fields &f) {
  GateAddress ga{};
  ga.stationIndex = station;
  ga.channelFormat = (uint32_t{f.channel} << 24) | f.letter;
  ga.mnemonicComp = (uint32_t{f.mnemonic1} << 24) | (uint32_t{f.mnemonic2} << 16) |
                    (uint32_t{f.compSize} << 8) | f.compOffset;
  ga.bitNumber = f.bitNumber;
  ga.fixedWord = 32;
  return ga;
}

// Station 0, no channel, mnemonic PV: what most cases below parse.
Fields Plain(char letter) { return {' ', static_cast<uint8_t>(letter), 'P', 'V', 0, 0, -1}; }
// A hex-style gate: the given bit number, not composite.
Fields Bit(char letter, int32_t bit) { return {' ', static_cast<uint8_t>(letter), 'P', 'V', 0, 0, bit}; }
// The arguments come as offset then size, while Fields stores size before offset. Comp('F', 0, 4)
// is therefore offset 0, size 4, packing to 0x50560400.
Fields Comp(char letter, uint8_t offset, uint8_t size) {
  return {' ', static_cast<uint8_t>(letter), 'P', 'V', size, offset, -1};
}

// Each word is compared on its own, so a failure names the word. The two packed words also print
// the actual value in hex.
void ExpectWords(const GateAddress &expected, const GateAddress &actual) {
  EXPECT_EQ(expected.stationIndex, actual.stationIndex);
  EXPECT_EQ(expected.channelFormat, actual.channelFormat) << std::hex << actual.channelFormat;
  EXPECT_EQ(expected.mnemonicComp, actual.mnemonicComp) << std::hex << actual.mnemonicComp;
  EXPECT_EQ(expected.bitNumber, actual.bitNumber);
  EXPECT_EQ(expected.fixedWord, actual.fixedWord);
}

// Passes only when the call wrote none of the five words: each one must still hold the sentinel
// that Record or the test put there.
void ExpectUntouched(const GateAddress &ga) {
  const GateAddress untouched{kUntouched, kUntouched, kUntouched, static_cast<int32_t>(kUntouched), kUntouched};
  ExpectWords(untouched, ga);
}

// The station table as text, two bytes per registered pair, covering only the first stationCount
// entries. One station "01" reads "01", and an empty table reads "".
std::string Stations(const DeviceContext &context) {
  return std::string(reinterpret_cast<const char *>(context.stations), context.stationCount * 2u);
}

// The host's text in a buffer that ends at its NUL, so that a parser reading
// past the end is caught by the address sanitizer.
class HostText {
 public:
  // With nullopt the buffer stays null, so get() returns nullptr; that is how the NullAddress case
  // passes a null addressString. Otherwise the copy takes the NUL too, and nothing lies after it
  // in the allocation.
  explicit HostText(const std::optional<std::string> &text) {
    if (!text) return;
    buffer_ = std::make_unique<char[]>(text->size() + 1);
    std::memcpy(buffer_.get(), text->c_str(), text->size() + 1);
  }
  const char *get() const { return buffer_.get(); }

 private:
  std::unique_ptr<char[]> buffer_;
};

class AddressFixture : public ::testing::Test {
 protected:
  // The context is zeroed so that stationCount starts at 0 and the table is empty. gtest builds a
  // new fixture for each test and each table case, so no state carries over.
  AddressFixture() : context_(std::make_unique<DeviceContext>()) {
    std::memset(context_.get(), 0, sizeof(DeviceContext));
  }

  // The record only points at address. The caller keeps that text alive for the whole call, which
  // is what HostText does in the table test. memType and blockSize default to 0.
  ParseRecord Record(const char *address, int32_t memType = 0, int32_t blockSize = 0) {
    ParseRecord record{};
    record.addressString = address;
    record.memType = memType;
    record.blockSize = blockSize;
    // All five words start as the sentinel, so kLeftAlone cases can tell that nothing was written.
    record.gateAddress = {kUntouched, kUntouched, kUntouched, static_cast<int32_t>(kUntouched), kUntouched};
    return record;
  }

  // The parser entry points take the context by reference, and this hands out the one owned by the
  // fixture.
  DeviceContext &context() { return *context_; }

  std::unique_ptr<DeviceContext> context_;
  // Collects the lines the code under test logs. Tests that make several calls clear it before
  // each call, so only that call's lines are compared.
  zyltest::LogCapture log_;
};

// ---------------------------------------------------------------------------
// The table.

enum class Op { kParse, kSingle, kBlock };
// kWritten compares the words with Pack(0, fields), and kLeftAlone compares them with the
// sentinel. kNotChecked asserts nothing about them; it is used for lengths below 6, where the
// table expects no particular words.
enum class Words { kWritten, kLeftAlone, kNotChecked };

struct Case {
  std::string name;
  std::optional<std::string> address;  // nullopt: a null addressString
  Op op;
  int32_t memType;
  int32_t blockSize;
  // 0 for an accepted address, 1 for a refused one; no case in the table expects any other value.
  int32_t result;
  Words words;
  Fields fields;  // for kWritten, at station index 0
  // The table text expected after the call: the pair, or "" when nothing was registered.
  std::string stations;
  // The exact lines, in order, with their levels.
  std::vector<LogLine> log;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::vector<Case> AddressCases() {
  // Each long text starts with a valid or invalid prefix followed by thousands of characters, so a
  // refusal message must cut the quote to its first 11 characters.
  const std::string longDigits = "01 PVF0004" + Repeat('1', 4000);
  const std::string longLetterAt7 = "01 PVFx" + Repeat('0', 4000);
  const std::string longBlanks = Repeat(' ', 6000);
  const Fields none{};
  // Each row gives, in order: name, address, operation, memType, blockSize, expected result, word
  // check, fields, station text and log lines.
  return {
      // Plain gates: every field in its own byte, station registered first.
      {"PlainFloat", "01 PVF", Op::kParse, 0, 0, 0, Words::kWritten, Plain('F'), "01", {kStation01}},
      {"ChannelLetter", "01APVS", Op::kParse, 0, 0, 0, Words::kWritten, {'A', 'S', 'P', 'V', 0, 0, -1}, "01",
       {kStation01}},
      {"HighBytesStayInTheirFields", "\xFF\xFE\xC3\x80\x81J", Op::kParse, 0, 0, 0, Words::kWritten,
       {0xC3, 'J', 0x80, 0x81, 0, 0, -1}, "\xFF\xFE", {Notice("ZYLTA> Station 0= group '\xFF', unit '\xFE'")}},
      {"FirstFiveCharactersNotTested", "\x01\x02\x03\x04\x05Z", Op::kParse, 0, 0, 0, Words::kWritten,
       {0x03, 'Z', 0x04, 0x05, 0, 0, -1}, "\x01\x02", {Notice("ZYLTA> Station 0= group '\x01', unit '\x02'")}},

      // Character 6 must be a format letter; nothing is written or registered.
      {"LetterNotAFormat", "01 PVA", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 6 in '01 PVA'")}},
      {"LowerCaseHexLetter", "01 PVx", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 6 in '01 PVx'")}},
      {"BlankAsLetter", "01 PV 12", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 6 in '01 PV 12'")}},
      {"LetterAsCharacter7", "01 PVBA", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 7 in '01 PVBA'")}},
      {"SignAsCharacter8", "01 PVB1-", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 8 in '01 PVB1-'")}},

      // Lengths 0 to 5 and 9 are refused after the station is registered;
      // below two characters there is no pair to register.
      {"Empty", "", Op::kParse, 0, 0, 1, Words::kNotChecked, none, "",
       {Normal("ZYLTA> Parse() Illegal address string length,  ''")}},
      {"OneCharacter", "0", Op::kParse, 0, 0, 1, Words::kNotChecked, none, "",
       {Normal("ZYLTA> Parse() Illegal address string length,  '0'")}},
      {"TwoCharacters", "01", Op::kParse, 0, 0, 1, Words::kNotChecked, none, "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal address string length,  '01'")}},
      {"FiveCharacters", "01 PV", Op::kParse, 0, 0, 1, Words::kNotChecked, none, "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal address string length,  '01 PV'")}},
      {"NineCharacters", "01 PVF1 2", Op::kParse, 0, 0, 1, Words::kWritten, Plain('F'), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal address string length,  '01 PVF1 2'")}},
      {"NineWithLetterAt9", "01 PVF12A", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 9 in '01 PVF12A'")}},

      // Eleven characters or more fail at character 11 at the latest; the
      // message quotes no more of a longer text than the parser reads, 11.
      {"ElevenCharacters", "01 PVF00041", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 11 in '01 PVF00041'")}},
      {"TwelveCharacters", "01 PVF000412", Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 11 in '01 PVF00041'")}},
      {"ThousandsOfDigits", longDigits, Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 11 in '" + longDigits.substr(0, 11) + "'")}},
      {"ThousandsWithLetterAt7", longLetterAt7, Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 7 in '" + longLetterAt7.substr(0, 11) + "'")}},
      {"ThousandsOfBlanks", longBlanks, Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() Illegal character 6 in '" + longBlanks.substr(0, 11) + "'")}},

      // A null address is refused without touching anything.
      {"NullAddress", std::nullopt, Op::kParse, 0, 0, 1, Words::kLeftAlone, none, "",
       {Normal("ZYLTA> Parse() no address string")}},

      // Bit numbers: one or two digits, a blank on either side of one digit.
      {"BitOneDigit", "01 PVB0", Op::kParse, 0, 0, 0, Words::kWritten, Bit('B', 0), "01", {kStation01}},
      {"BitTwoDigits31", "01 PVX31", Op::kParse, 0, 0, 0, Words::kWritten, Bit('X', 31), "01", {kStation01}},
      {"BitBlankThenDigit", "01 PVY 7", Op::kParse, 0, 0, 0, Words::kWritten, Bit('Y', 7), "01", {kStation01}},
      {"BitDigitThenBlank", "01 PVZ7 ", Op::kParse, 0, 0, 0, Words::kWritten, Bit('Z', 7), "01", {kStation01}},
      {"BitLeadingZero", "01 PVB09", Op::kParse, 0, 0, 0, Words::kWritten, Bit('B', 9), "01", {kStation01}},
      {"Bit32", "01 PVB32", Op::kParse, 0, 0, 1, Words::kWritten, Bit('B', -1), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal bitnumber in '01 PVB32'")}},
      {"Bit99", "01 PVX99", Op::kParse, 0, 0, 1, Words::kWritten, Bit('X', -1), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal bitnumber in '01 PVX99'")}},
      {"BitOneBlank", "01 PVB ", Op::kParse, 0, 0, 1, Words::kWritten, Bit('B', -1), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal bitnumber in '01 PVB '")}},
      {"BitTwoBlanks", "01 PVB  ", Op::kParse, 0, 0, 1, Words::kWritten, Bit('B', -1), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal bitnumber in '01 PVB  '")}},
      // Only hex letters take a bit, and the number is written before the refusal.
      {"BitOnFloat", "01 PVF5", Op::kParse, 0, 0, 1, Words::kWritten, Bit('F', 5), "01",
       {kStation01, Normal("ZYLTA> Parse() spec. dig. only on HEX gates in '01 PVF5'")}},
      {"BitOnString", "01 PVS12", Op::kParse, 0, 0, 1, Words::kWritten, Bit('S', 12), "01",
       {kStation01, Normal("ZYLTA> Parse() spec. dig. only on HEX gates in '01 PVS12'")}},
      // The bit number is judged before the letter.
      {"BadBitOnFloat", "01 PVf40", Op::kParse, 0, 0, 1, Words::kWritten, Bit('f', -1), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal bitnumber in '01 PVf40'")}},

      // Composite members: offset from character 7, size from character 9.
      {"CompDigits", "01 PVF0004", Op::kParse, 0, 0, 0, Words::kWritten, Comp('F', 0, 4), "01", {kStation01}},
      {"CompBlankDigitPairs", "01 PVF 1 2", Op::kParse, 0, 0, 0, Words::kWritten, Comp('F', 1, 2), "01",
       {kStation01}},
      {"CompOffsetReadsOnIntoSize", "01 PVF  12", Op::kParse, 0, 0, 0, Words::kWritten, Comp('F', 12, 12), "01",
       {kStation01}},
      {"CompLargest", "01 PVS9999", Op::kParse, 0, 0, 0, Words::kWritten, Comp('S', 99, 99), "01", {kStation01}},
      {"CompOffsetLargerThanSize", "01 PVI99 1", Op::kParse, 0, 0, 0, Words::kWritten, Comp('I', 99, 1), "01",
       {kStation01}},
      {"CompAllBlanks", "01 PVF    ", Op::kParse, 0, 0, 1, Words::kWritten, Plain('F'), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal comp. offset in '01 PVF    '")}},
      // A block has at least one field: size 0 or blanks is refused, offset kept.
      {"CompSizeZero", "01 PVF0000", Op::kParse, 0, 0, 1, Words::kWritten, Comp('F', 0, 0), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal comp. size in '01 PVF0000'")}},
      {"CompSizeBlanks", "01 PVF02  ", Op::kParse, 0, 0, 1, Words::kWritten, Comp('F', 2, 0), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal comp. size in '01 PVF02  '")}},
      {"CompSizeZeroAfterOffset", "01 PVF 3 0", Op::kParse, 0, 0, 1, Words::kWritten, Comp('F', 3, 0), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal comp. size in '01 PVF 3 0'")}},

      // SingleAddressParser: Parse's refusal is the only message.
      {"SingleFloatAccepted", "01 PVF", Op::kSingle, 3, 0, 0, Words::kWritten, Plain('F'), "01", {kStation01}},
      {"SingleFloatWrongType", "01 PVF", Op::kSingle, 1, 0, 1, Words::kWritten, Plain('F'), "01",
       {kStation01, Normal("ZYLTA> SingleParse() Gate type should be FLOAT")}},
      {"SingleParseRefused", "01 PVB32", Op::kSingle, 6, 0, 1, Words::kWritten, Bit('B', -1), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal bitnumber in '01 PVB32'")}},
      {"SingleCompositeString", "01 PVS0302", Op::kSingle, 7, 0, 0, Words::kWritten, Comp('S', 3, 2), "01",
       {kStation01}},
      {"SingleBitNeedsDigital", "01 PVY 4", Op::kSingle, 4, 0, 1, Words::kWritten, Bit('Y', 4), "01",
       {kStation01, Normal("ZYLTA> SingleParse() Gate type should be DIGITAL")}},

      // BlockAddressParser: composite, first member, size equal to the block.
      {"BlockFirstMember", "01 PVF0004", Op::kBlock, 2, 4, 0, Words::kWritten, Comp('F', 0, 4), "01", {kStation01}},
      {"BlockPlain", "01 PVF", Op::kBlock, 3, 1, 1, Words::kWritten, Plain('F'), "01",
       {kStation01, Normal("ZYLTA> BlockParse() addr. should be composite")}},
      {"BlockBitGate", "01 PVX12", Op::kBlock, 6, 1, 1, Words::kWritten, Bit('X', 12), "01",
       {kStation01, Normal("ZYLTA> BlockParse() addr. should be composite")}},
      {"BlockNotFirst", "01 PVF0204", Op::kBlock, 3, 4, 1, Words::kWritten, Comp('F', 2, 4), "01",
       {kStation01, Normal("ZYLTA> BlockParse() addr. should be 1st gate of comp. block")}},
      {"BlockSizeDiffers", "01 PVF0004", Op::kBlock, 3, 5, 1, Words::kWritten, Comp('F', 0, 4), "01",
       {kStation01, Normal("ZYLTA> BlockParse() blocksize should be comp. size")}},
      // blockSize is compared as a whole word, not by its low byte.
      {"BlockSizeHighBits", "01 PVF0004", Op::kBlock, 3, 0x104, 1, Words::kWritten, Comp('F', 0, 4), "01",
       {kStation01, Normal("ZYLTA> BlockParse() blocksize should be comp. size")}},
      {"BlockSizeNegative", "01 PVF0004", Op::kBlock, 3, -1, 1, Words::kWritten, Comp('F', 0, 4), "01",
       {kStation01, Normal("ZYLTA> BlockParse() blocksize should be comp. size")}},
      {"BlockParseRefused", "01 PVF    ", Op::kBlock, 3, 4, 1, Words::kWritten, Plain('F'), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal comp. offset in '01 PVF    '")}},
      {"BlockSizeRefused", "01 PVF0000", Op::kBlock, 3, 0, 1, Words::kWritten, Comp('F', 0, 0), "01",
       {kStation01, Normal("ZYLTA> Parse() Illegal comp. size in '01 PVF0000'")}},
  };
}

// Makes gtest print a failing case by its name rather than by the bytes of the struct.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// Each parameter runs on its own fixture, so each case starts with an empty station table and an
// empty log.
class AddressTable : public AddressFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(AddressTable, ResultWordsStationsAndLog) {
  const Case &c = GetParam();
  HostText text(c.address);
  ParseRecord record = Record(text.get(), c.memType, c.blockSize);
  // A copy taken before the call, used to show that the parser left addressString, memType and
  // blockSize as they were.
  const ParseRecord before = record;

  // Starts at -1, which no case expects, so a call that did not run cannot pass the result check.
  int32_t result = -1;
  switch (c.op) {
    case Op::kParse: result = zyltorm::Parse(context(), record); break;
    case Op::kSingle: result = zyltorm::SingleAddressParser(context(), record); break;
    case Op::kBlock: result = zyltorm::BlockAddressParser(context(), record); break;
  }

  EXPECT_EQ(c.result, result);
  // Station index 0, because each case registers at most one pair, and it does so into a fresh
  // context.
  if (c.words == Words::kWritten) ExpectWords(Pack(0, c.fields), record.gateAddress);
  if (c.words == Words::kLeftAlone) ExpectUntouched(record.gateAddress);
  // The parsers write the GateAddress words and nothing else of the record.
  EXPECT_EQ(before.addressString, record.addressString);
  EXPECT_EQ(before.memType, record.memType);
  EXPECT_EQ(before.blockSize, record.blockSize);
  // Also checks pairs that were registered before a refusal, such as TwoCharacters, where "01" is
  // stored even though the length is refused.
  EXPECT_EQ(c.stations, Stations(context()));
  // Compares the whole log, so an extra or reordered line fails the case.
  EXPECT_EQ(c.log, log_.lines());
}

// The generated test names come from Case::name, so every name in the table must be unique and
// made of letters, digits or underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Addresses, AddressTable, ::testing::ValuesIn(AddressCases()),
                         [](const ::testing::TestParamInfo<Case> &test) { return test.param.name; });

struct Parsed {
  int32_t result;
  uint32_t stationIndex;
};

// Only stationIndex is seeded with the sentinel; the other words start at zero. A refusal that
// comes before registration therefore shows as kUntouched in the result, as the "05 PVQ" step
// expects. address must end in a NUL.
Parsed ParseOne(DeviceContext &context, const char *address) {
  ParseRecord record{};
  record.addressString = address;
  record.gateAddress.stationIndex = kUntouched;
  return {zyltorm::Parse(context, record), record.gateAddress.stationIndex};
}

// ---------------------------------------------------------------------------
// SingleAddressParser: which memType each format letter accepts.

struct LetterRule {
  char letter;
  // The memType codes that SingleAddressParser accepts for this letter.
  std::vector<int32_t> accepted;
  // The one line logged for any other memType.
  const char *refusal;
};

// One rule per format letter: for example 'Y' accepts 4, 5 and 6, and 'F', 'f', 'P', 'p', 'I' and
// 'J' accept only 3.
const std::vector<LetterRule> kLetterRules = {
    {'B', {0, 1}, "ZYLTA> SingleParse() Gate type should be 16 bit"},
    {'X', {0, 1}, "ZYLTA> SingleParse() Gate type should be 16 bit INTEGER"},
    {'Y', {4, 5, 6}, "ZYLTA> SingleParse() Gate type should be 32 bit INTEGER"},
    {'Z', {0, 1, 4, 5}, "ZYLTA> SingleParse() Gate type should be 32/16 bit INTEGER"},
    {'F', {3}, "ZYLTA> SingleParse() Gate type should be FLOAT"},
    {'f', {3}, "ZYLTA> SingleParse() Gate type should be FLOAT"},
    {'P', {3}, "ZYLTA> SingleParse() Gate type should be FLOAT"},
    {'p', {3}, "ZYLTA> SingleParse() Gate type should be FLOAT"},
    {'I', {3}, "ZYLTA> SingleParse() Gate type should be FLOAT"},
    {'J', {3}, "ZYLTA> SingleParse() Gate type should be FLOAT"},
    {'S', {7}, "ZYLTA> SingleParse() Gate type should be STRING"},
};

// memType 2 and codes outside 0 to 7 are accepted by no letter.
const std::vector<int32_t> kMemTypes = {INT32_MIN, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x103};

// A linear search is enough for sets of at most four codes.
bool Contains(const std::vector<int32_t> &set, int32_t value) {
  for (int32_t v : set) {
    if (v == value) return true;
  }
  return false;
}

// The first parse registers "01", so every later call in this test logs only its type check, or
// nothing at all.
TEST_F(AddressFixture, SingleChecksMemTypeAgainstLetterForPlainAndCompositeGates) {
  ParseOne(context(), "01 PVF");  // the station is known: only the checks speak
  for (const LetterRule &rule : kLetterRules) {
    // A composite member is checked like a plain gate, whatever its offset.
    for (const std::string tail : {"", "0504"}) {
      // The "0504" tail gives offset 5 and size 4, so the composite form is checked as well, not
      // just the plain one.
      const std::string address = std::string("01 PV") + rule.letter + tail;
      for (int32_t memType : kMemTypes) {
        SCOPED_TRACE(address + " memType " + std::to_string(memType));
        ParseRecord record = Record(address.c_str(), memType);
        // Clearing here makes the expected list cover exactly one SingleAddressParser call.
        log_.clear();
        const bool accepted = Contains(rule.accepted, memType);
        // Returns 0 for an accepted memType and 1 for a refused one, and in both cases the log
        // must match.
        EXPECT_EQ(accepted ? 0 : 1, zyltorm::SingleAddressParser(context(), record));
        const std::vector<LogLine> expected =
            accepted ? std::vector<LogLine>{} : std::vector<LogLine>{Normal(rule.refusal)};
        EXPECT_EQ(expected, log_.lines());
      }
    }
  }
}

// The digits "31" give a valid bit on each hex letter. The expected refusal is the same for all
// four letters, and only ZYL_MEM_DIGITAL passes.
TEST_F(AddressFixture, SingleBitGateWantsDigitalWhateverTheLetter) {
  ParseOne(context(), "01 PVF");
  for (char letter : {'B', 'X', 'Y', 'Z'}) {
    const std::string address = std::string("01 PV") + letter + "31";
    for (int32_t memType : kMemTypes) {
      SCOPED_TRACE(address + " memType " + std::to_string(memType));
      ParseRecord record = Record(address.c_str(), memType);
      log_.clear();
      // The format letter's own memType rules play no part here: once the address has a bit, only
      // ZYL_MEM_DIGITAL is accepted.
      const bool accepted = memType == ZYL_MEM_DIGITAL;
      EXPECT_EQ(accepted ? 0 : 1, zyltorm::SingleAddressParser(context(), record));
      // The bit number is written even when the type check then refuses the gate.
      EXPECT_EQ(31, record.gateAddress.bitNumber);
      const std::vector<LogLine> expected =
          accepted ? std::vector<LogLine>{} : std::vector<LogLine>{Normal("ZYLTA> SingleParse() Gate type should be DIGITAL")};
      EXPECT_EQ(expected, log_.lines());
    }
  }
}

// "01 PVY0012" is the first member (offset 0) of a 12-field composite, matching blockSize 12.
// Every code in kMemTypes, including those outside 0 to 7, must be accepted.
TEST_F(AddressFixture, BlockIgnoresMemType) {
  for (int32_t memType : kMemTypes) {
    ParseRecord record = Record("01 PVY0012", memType, 12);
    EXPECT_EQ(0, zyltorm::BlockAddressParser(context(), record)) << memType;
  }
}

// ---------------------------------------------------------------------------
// The station table over a sequence of addresses.

TEST_F(AddressFixture, StationsAreRegisteredOnceInParseOrder) {
  // One address in the sequence, with its expected result, the index written into the record, and
  // the log lines for that call.
  struct Step {
    const char *address;
    int32_t result;
    uint32_t stationIndex;
    std::vector<LogLine> log;
  };
  // Order matters: each step sees the stations that the steps before it registered.
  const std::vector<Step> steps = {
      {"01 PVF", 0, 0, {kStation01}},
      {"02 PVF", 0, 1, {Notice("ZYLTA> Station 1= group '0', unit '2'")}},
      // Characters 3 to 10 play no part in the station.
      {"01ASPX0103", 0, 0, {}},
      {"0A PVF", 0, 2, {Notice("ZYLTA> Station 2= group '0', unit 'A'")}},
      // Letter case matters: a new station.
      {"0a PVF", 0, 3, {Notice("ZYLTA> Station 3= group '0', unit 'a'")}},
      // A refused length still registers its pair, and an index is written.
      {"03 PV", 1, 4,
       {Notice("ZYLTA> Station 4= group '0', unit '3'"),
        Normal("ZYLTA> Parse() Illegal address string length,  '03 PV'")}},
      {"04 PVB32", 1, 5,
       {Notice("ZYLTA> Station 5= group '0', unit '4'"), Normal("ZYLTA> Parse() Illegal bitnumber in '04 PVB32'")}},
      // A refused character does not.
      {"05 PVQ", 1, kUntouched, {Normal("ZYLTA> Parse() Illegal character 6 in '05 PVQ'")}},
      {"06 PVF", 0, 6, {Notice("ZYLTA> Station 6= group '0', unit '6'")}},
  };
  // All steps share one context, so the indexes grow as new pairs arrive.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.address);
    log_.clear();
    // The first pass copies each address into a buffer that ends at its NUL.
    HostText text(std::string(step.address));
    const Parsed parsed = ParseOne(context(), text.get());
    EXPECT_EQ(step.result, parsed.result);
    EXPECT_EQ(step.stationIndex, parsed.stationIndex);
    EXPECT_EQ(step.log, log_.lines());
  }
  // The pairs in registration order. "05" is missing because its character refusal came before
  // registration.
  EXPECT_EQ("01020A0a030406", Stations(context()));

  // The same addresses again: the same indexes, no Station messages.
  for (const Step &step : steps) {
    // The second pass uses the literals directly. Every pair is already known, so each step must
    // get back the same index as before.
    SCOPED_TRACE(std::string("again ") + step.address);
    log_.clear();
    const Parsed parsed = ParseOne(context(), step.address);
    EXPECT_EQ(step.stationIndex, parsed.stationIndex);
    // Refusal lines may come back, but no NOTICE-level Station line may appear.
    for (const LogLine &line : log_.lines()) EXPECT_EQ(HOSTLOG_LEVEL_NORMAL, line.level) << line.text;
  }
  // The repeat pass must not add or reorder any pair.
  EXPECT_EQ("01020A0a030406", Stations(context()));
}

TEST_F(AddressFixture, EntriesBeyondTheCountAreNotRead) {
  // Stale pairs from before ColdStart's reset must not answer a lookup.
  context().stations[0][0] = '0';
  context().stations[0][1] = '1';
  context().stations[1][0] = '0';
  context().stations[1][1] = '2';
  // With the count at 1, the stale "02" at index 1 must not be found, so "02" is registered again
  // at index 1 with its message.
  context().stationCount = 1;
  EXPECT_EQ(1u, ParseOne(context(), "02 PVF").stationIndex);
  EXPECT_EQ((std::vector<LogLine>{Notice("ZYLTA> Station 1= group '0', unit '2'")}), log_.lines());
}

// 255 pairs fit; the 8-bit count would wrap to "empty" at the 256th.
TEST_F(AddressFixture, StationTableTakes255PairsThenRefusesNewOnes) {
  // Builds a distinct pair for each i: i / 16 picks the first letter from 'A' and i % 16 the
  // second from 'a'. For i = 254 that is 'A' + 15 and 'a' + 14, giving "Po"; i = 255 would give
  // "Pp".
  auto address = [](unsigned i) {
    return std::string{static_cast<char>('A' + i / 16), static_cast<char>('a' + i % 16)} + " PVF";
  };
  for (unsigned i = 0; i < 255; ++i) {
    const std::string a = address(i);
    // Stops at the first refusal, because every later check depends on all 255 pairs being stored.
    ASSERT_EQ(0, ParseOne(context(), a.c_str()).result) << a;
  }
  EXPECT_EQ(255u, context().stationCount);
  // The last registration is i = 254, the pair "Po", at index 254.
  EXPECT_EQ(Notice("ZYLTA> Station 254= group 'P', unit 'o'"), log_.lines().back());
  for (unsigned i = 0; i < 255; ++i) {
    // Checks every stored pair byte by byte, in the order it was added.
    EXPECT_EQ(static_cast<uint8_t>('A' + i / 16), context().stations[i][0]);
    EXPECT_EQ(static_cast<uint8_t>('a' + i % 16), context().stations[i][1]);
  }

  // A new pair is refused with one message; nothing is written or registered.
  log_.clear();
  // Pair "Pp" is new, and memType 0 would fail the float check anyway. The full table is still the
  // only message, so that refusal comes before the type check.
  ParseRecord full = Record("Pp PVF0004");
  EXPECT_EQ(1, zyltorm::SingleAddressParser(context(), full));
  ExpectUntouched(full.gateAddress);
  EXPECT_EQ((std::vector<LogLine>{Normal("ZYLTA> Parse() station table full in 'Pp PVF0004'")}), log_.lines());
  // A refused new pair does not change the count.
  EXPECT_EQ(255u, context().stationCount);

  // Known pairs keep working with their indexes.
  log_.clear();
  // Lookups of pairs already in the full table keep their indexes, 0 for "Aa" and 254 for "Po",
  // and log nothing.
  EXPECT_EQ(0u, ParseOne(context(), "Aa PVF").stationIndex);
  EXPECT_EQ(254u, ParseOne(context(), "Po PVS").stationIndex);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
