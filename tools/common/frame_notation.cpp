/*
 * Renders frames for trace lines in two notations, each bounded in length: a symbolic one, with
 * control characters by name and block checks in braces, and a hex one. TraceLine joins both,
 * taken from the same bytes, with the time, direction, kind and note. FrameNotation walks the
 * bytes once and carries one flag from each byte to the next.
 */
#include "frame_notation.h"

#include <cstdio>

namespace zyltools {
namespace {

// Longest rendering of a frame in one trace line.
constexpr size_t kSymbolicBytes = 200;
// Fewer bytes are shown in hex than symbolically, so the hex part of a long frame stops earlier.
constexpr size_t kHexBytes = 64;

const char *ControlName(uint8_t byte) {
  switch (byte) {
    case 0x01: return "SOH";
    case 0x02: return "STX";
    case 0x03: return "ETX";
    case 0x04: return "EOT";
    case 0x05: return "ENQ";
    case 0x06: return "ACK";
    case 0x15: return "NAK";
    case 0x17: return "ETB";
    case 0x1E: return "RS";
    case 0x1F: return "US";
    default: return nullptr;
  }
}

// ETX or ETB; in both cases the next byte is the block check.
bool EndsBlock(uint8_t byte) { return byte == 0x03 || byte == 0x17; }

}  // namespace

std::string FrameNotation(const uint8_t *bytes, size_t size) {
  std::string text;
  char item[8];
  // Set after ETX or ETB and cleared after the check byte. The check byte is cleared even when it
  // equals 0x03 or 0x17, so a check is never read as the end of another block.
  bool checkNext = false;
  for (size_t i = 0; i < size && i < kSymbolicBytes; ++i) {
    const uint8_t byte = bytes[i];
    if (checkNext) {
      std::snprintf(item, sizeof item, "{%02X}", byte);
      text += item;
    } else if (const char *name = ControlName(byte)) {
      text += std::string("<") + name + ">";
    } else if (byte >= 0x20 && byte < 0x7F && byte != '<') {
      text.push_back(static_cast<char>(byte));
    } else {
      std::snprintf(item, sizeof item, "<%02X>", byte);
      text += item;
    }
    // The byte after ETX or ETB is a block check, whatever its value.
    checkNext = !checkNext && EndsBlock(byte);
  }
  // The marker is added only when bytes were cut; a frame of exactly 200 bytes gets none.
  if (size > kSymbolicBytes) text += "...";
  return text;
}

std::string HexBytes(const uint8_t *bytes, size_t size) {
  std::string text;
  char item[4];
  for (size_t i = 0; i < size && i < kHexBytes; ++i) {
    std::snprintf(item, sizeof item, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += item;
  }
  if (size > kHexBytes) text += " ...";
  return text;
}

std::string TraceLine(const std::string &time, const char *direction, const char *kind, const uint8_t *bytes,
                      size_t size, const std::string &note, size_t total) {
  std::string kindColumn = kind;
  // Short kinds are padded to five columns so that frames line up; a longer kind is kept whole and
  // shifts the line.
  if (kindColumn.size() < 5) kindColumn.resize(5, ' ');
  std::string line = time + " " + direction + " " + kindColumn + " " + FrameNotation(bytes, size);
  // The default total of 0 never adds this. A kept prefix of 300 bytes of a 500-byte frame shows
  // the notation's own "..." and then "... (500 bytes)".
  if (total > size) line += "... (" + std::to_string(total) + " bytes)";
  line += "  [" + HexBytes(bytes, size) + "]";
  if (!note.empty()) line += "  (" + note + ")";
  return line;
}

}  // namespace zyltools
