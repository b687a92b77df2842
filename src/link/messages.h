// The Bisync link's messages, exactly as the host's log receives them.
#pragma once

namespace zyltorm::msg {

// Logged at notice level by Receive whenever a reply is cut off for size, by the block bound or by
// the text reaching the last buffer position; it takes no arguments.
inline constexpr const char kReceiveBufferFull[] = "ZYLTA> Receive() receive buffer full!!";

// The %d is the try number, 1 to kTries, and the %s the address quoted to at most
// kQuotedAddressMax characters; the retry messages below keep this order.
inline constexpr const char kReadErrorSending[] = "ZYLTA> DoRead() error sending data, retry %d '%s'";
inline constexpr const char kReadErrorReceiving[] = "ZYLTA> DoRead() error receiving data, retry %d '%s'";
// Logged once, with no retry, for an EOT, a wrong block sequence, a full buffer or a complete
// reply without text.
inline constexpr const char kReadIllegalMnemonic[] = "ZYLTA> DoRead() illegal parameter mnemonic gate '%s'";
inline constexpr const char kSingleReadRetVal[] = "ZYLTA> SingleRead() , ret val is %d";
inline constexpr const char kBlockReadNotComposite[] =
    "ZYLTA> SingleRead() only comp. gates can be read in blocks,  '%s'";
inline constexpr const char kBlockReadRetVal[] = "ZYLTA> BlockRead(), ret val is %d";

inline constexpr const char kWriteErrorSending[] = "ZYLTA> DoWrite() error sending write request, retry %d '%s'";
inline constexpr const char kWriteAckTimeout[] = "ZYLTA> DoWrite() timeout/error reading ACK, retry %d '%s'";
// The answer byte comes first here, ahead of the try number and the address.
inline constexpr const char kWriteNotAck[] = "ZYLTA> DoWrite() received 0x%02X i.s.o. ACK, retry %d '%s'";
inline constexpr const char kWriteReadModifyFailed[] = "ZYLTA> DoWrite() SingleRead for read-modify-write failed '%s'";
inline constexpr const char kSingleWriteRetVal[] = "ZYLTA> SingleWrite() , ret val is %d";
inline constexpr const char kBlockWriteIllegalFirstGate[] = "ZYLTA> BlockWrite() illegal 1st gate for block, '%s'";
inline constexpr const char kBlockWriteOnString[] = "ZYLTA> BlockWrite() not allowed on string gates, '%s'";
inline constexpr const char kBlockWriteRetVal[] = "ZYLTA> BlockWrite() , ret val is %d";

// What a host may hand over that no transaction can work with.
inline constexpr const char kNoAddressString[] = "ZYLTA> %s() no address string";
// The first %s is the step name the caller passes to CheckAddressAndCell, such as "SingleRead".
inline constexpr const char kShortAddress[] = "ZYLTA> %s() address too short '%s'";
inline constexpr const char kNoValueCell[] = "ZYLTA> %s() no value cell '%s'";
inline constexpr const char kWriteIllegalBitNumber[] = "ZYLTA> %s() illegal bit number '%s'";
inline constexpr const char kWriteBeyondDataBits[] = "ZYLTA> DoWrite() character beyond the line's data bits, '%s'";

}  // namespace zyltorm::msg
