// The lowest layer of the Bisync link: control characters, sending prepared
// messages and single bytes, and receiving one complete reply into rxBuffer.
#pragma once

#include <cstdint>

namespace zyltorm::link {

inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t ETB = 0x17;

// Whether bytes went out or came in whole: every byte written, or the one
// byte read; anything else (an error, a short write, a time-out) fails.
enum class Transfer { kDone, kFailed };

// What came back for a poll: a complete reply, a declined or unusable one
// (EOT, a wrong block sequence, more than the buffer holds), or a line or
// framing failure (silence, a wrong block check, a stray byte).
enum class Reply { kComplete, kRefused, kLineError };

Transfer SendFrame(const uint8_t *data, uint32_t count, uint32_t port);
Transfer SendByte(uint32_t port, uint8_t byte);
Transfer ReceiveByte(uint32_t port, uint8_t *byte);
// Reads one reply (one byte per read) into the 2048-byte receive buffer: the
// text of all blocks back to back and a 0 byte where the final ETX was; count
// is the number of text bytes. Never stores past the buffer.
Reply Receive(uint8_t *rxBuffer, uint32_t *count, uint32_t port);

}  // namespace zyltorm::link
