#include "gate_argument.h"

#include <cctype>

namespace zylpoll {
namespace {

bool IsAddressLength(size_t length) { return length == 6 || length == 7 || length == 8 || length == 10; }

bool IsWord(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The block size a composite address carries in its last two digits; 0 when
// they are no digits (the driver's parser says what is wrong then).
uint32_t BlockSizeOf(const std::string &address) {
  if (address.size() != 10 || !std::isdigit(static_cast<unsigned char>(address[8])) ||
      !std::isdigit(static_cast<unsigned char>(address[9])))
    return 0;
  return static_cast<uint32_t>((address[8] - '0') * 10 + (address[9] - '0'));
}

}  // namespace

zyltorm::Gate GateOfArgument(const std::string &argument, std::optional<zyltorm::GateType> typeOption,
                             uint32_t blockSize) {
  std::string address = argument;
  // A colon is also a legal address character, so only a known type name
  // after it counts; a word after it that names no type, behind a whole
  // address, is a misspelt type rather than a long address.
  const size_t colon = argument.rfind(':');
  if (colon != std::string::npos) {
    const std::string_view suffix = std::string_view(argument).substr(colon + 1);
    if (auto type = zyltorm::TypeFromName(suffix)) {
      address = argument.substr(0, colon);
      typeOption = type;
    } else if (!IsAddressLength(argument.size()) && IsAddressLength(colon) && IsWord(suffix)) {
      throw zyltorm::Error("gate '" + argument + "': unknown type '" + std::string(suffix) +
                           "' after the colon; give float, int16, int32, digital or string");
    }
  }
  const uint32_t addressBlock = BlockSizeOf(address);
  if (blockSize != 0 && addressBlock != 0 && blockSize != addressBlock)
    throw zyltorm::Error("--block " + std::to_string(blockSize) + " does not fit gate '" + address +
                         "', whose last two digits make a block of " + std::to_string(addressBlock) + ": give --block " +
                         std::to_string(addressBlock));
  return zyltorm::MakeGate(address, typeOption, blockSize);
}

}  // namespace zylpoll
