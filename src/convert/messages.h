// Messages of the data conversion that the host's log sees. '%s' after the
// text is the gate's address; a leading "%s()" takes the step's name.
#pragma once

namespace zyltorm::msg {

// Field decoders, logged under StoreData.
inline constexpr const char kIllegalPackedFloat[] = "ZYLTA> StoreData() illegal Packed IEEE float, '%s'";
inline constexpr const char kIllegalTcpFloat[] = "ZYLTA> StoreData() illegal TCP float, '%s'";
inline constexpr const char kIllegalFreeFloat[] = "ZYLTA> StoreData() illegal free float, '%s'";
inline constexpr const char kIllegalHexFormat[] = "ZYLTA> StoreData() illegal Hex format, '%s'";
inline constexpr const char kIllegalStringFormat[] = "ZYLTA> StoreData() illegal STRING format, '%s'";

// Field encoders, logged under PutData.
inline constexpr const char kFormatShouldBeFloat[] = "ZYLTA> PutData() data format should be float, '%s'";
inline constexpr const char kFormatShouldBeHex[] = "ZYLTA> PutData() data format should be Hex, '%s'";
inline constexpr const char kValueNotFinite[] = "ZYLTA> PutData() value is not a finite number, '%s'";
inline constexpr const char kValueTooWide[] = "ZYLTA> PutData() value too large for the field, '%s'";
inline constexpr const char kValueTooSmall[] = "ZYLTA> PutData() value too small for the field, '%s'";

// Reply storage and composite blocks.
inline constexpr const char kWrongChannel[] = "ZYLTA> StoreData() wrong channel nr in reply";
inline constexpr const char kWrongMnemonic[] = "ZYLTA> StoreData() wrong mnemonic in reply";
inline constexpr const char kNoRsAtBegin[] = "ZYLTA> StoreData() no RS at begin comp. data";
inline constexpr const char kCompBlockError[] = "ZYLTA> StoreData() error in comp. data block";
inline constexpr const char kCompReadFormat[] = "ZYLTA> StoreData() wrong data format for comp. block";
inline constexpr const char kCompWriteFormat[] = "ZYLTA> PutBlockData() wrong data format for comp. block";

// The host's cells and the gate's words, checked by the step named first.
inline constexpr const char kNoValueCells[] = "ZYLTA> %s() no value cells, '%s'";
inline constexpr const char kTooFewCells[] = "ZYLTA> %s() comp. block larger than the cells handed over, '%s'";
inline constexpr const char kStringFieldNotString[] = "ZYLTA> %s() comp. STRING data on a gate that is not STRING, '%s'";
inline constexpr const char kNumericFieldOnString[] = "ZYLTA> %s() comp. numeric data on a STRING gate, '%s'";
inline constexpr const char kOffsetOutsideBlock[] = "ZYLTA> %s() comp. offset not below comp. size, '%s'";
inline constexpr const char kBitNumberOutOfRange[] = "ZYLTA> %s() illegal bitnumber, '%s'";
inline constexpr const char kControlInString[] = "ZYLTA> %s() control character in STRING data, '%s'";
inline constexpr const char kTextTooLong[] = "ZYLTA> %s() data text too long for the message, '%s'";

}  // namespace zyltorm::msg
