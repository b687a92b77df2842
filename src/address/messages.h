// The gate addressing messages, exactly as the host's log receives them.
#pragma once

namespace zyltorm::msg {

inline constexpr const char kStation[] = "ZYLTA> Station %u= group '%c', unit '%c'";
inline constexpr const char kIllegalCharacter[] = "ZYLTA> Parse() Illegal character %d in '%s'";
inline constexpr const char kIllegalLength[] = "ZYLTA> Parse() Illegal address string length,  '%s'";
inline constexpr const char kIllegalBitNumber[] = "ZYLTA> Parse() Illegal bitnumber in '%s'";
// The abbreviated digit of this text is the one after the format letter,
// which names one bit of a hex word. Hosts match the text byte for byte,
// abbreviations and all.
inline constexpr const char kBitOnlyOnHex[] = "ZYLTA> Parse() spec. dig. only on HEX gates in '%s'";
inline constexpr const char kIllegalCompOffset[] = "ZYLTA> Parse() Illegal comp. offset in '%s'";
inline constexpr const char kIllegalCompSize[] = "ZYLTA> Parse() Illegal comp. size in '%s'";
inline constexpr const char kNoAddress[] = "ZYLTA> Parse() no address string";
inline constexpr const char kStationTableFull[] = "ZYLTA> Parse() station table full in '%s'";

inline constexpr const char kShouldBeDigital[] = "ZYLTA> SingleParse() Gate type should be DIGITAL";
inline constexpr const char kShouldBe16Bit[] = "ZYLTA> SingleParse() Gate type should be 16 bit";
inline constexpr const char kShouldBe16BitInteger[] = "ZYLTA> SingleParse() Gate type should be 16 bit INTEGER";
inline constexpr const char kShouldBe32BitInteger[] = "ZYLTA> SingleParse() Gate type should be 32 bit INTEGER";
inline constexpr const char kShouldBe32Or16BitInteger[] = "ZYLTA> SingleParse() Gate type should be 32/16 bit INTEGER";
inline constexpr const char kShouldBeFloat[] = "ZYLTA> SingleParse() Gate type should be FLOAT";
inline constexpr const char kShouldBeString[] = "ZYLTA> SingleParse() Gate type should be STRING";

inline constexpr const char kShouldBeComposite[] = "ZYLTA> BlockParse() addr. should be composite";
inline constexpr const char kShouldBeFirstGate[] = "ZYLTA> BlockParse() addr. should be 1st gate of comp. block";
inline constexpr const char kBlockSizeMismatch[] = "ZYLTA> BlockParse() blocksize should be comp. size";

}  // namespace zyltorm::msg
