// How the tools show frames of the Bisync ASCII link in their traces, so that a
// frame reads the same in zylpoll's trace and in zylsim's:
//   14:44:22.136135 rx poll  <EOT>0011PV<ENQ>  [04 30 30 31 31 50 56 05]  (parameter PV)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyltools {

// Control characters by name (<STX>), the block check after ETX or ETB in braces
// ({2F}), other bytes that are not printable ASCII, and '<' itself, as <xx>.
// Bounded: a long frame ends in "...".
std::string FrameNotation(const uint8_t *bytes, size_t size);
// "04 30 30 ..."; bounded like FrameNotation.
std::string HexBytes(const uint8_t *bytes, size_t size);

// One trace line: time, direction as the tool sees the line ("rx" or "tx"), the
// kind of frame (a word of five letters at most), the frame in both notations
// and a note when there is one. total: the frame's length when only its first
// `size` bytes were kept.
std::string TraceLine(const std::string &time, const char *direction, const char *kind, const uint8_t *bytes,
                      size_t size, const std::string &note, size_t total = 0);

}  // namespace zyltools
