#include "gate_argument.h"

namespace zylpoll {

zyltorm::Gate GateOfArgument(const std::string &argument, std::optional<zyltorm::GateType> typeOption,
                             uint32_t blockSize) {
  std::string address = argument;
  // A colon is also a legal address character, so only a known type name
  // after it counts.
  const size_t colon = argument.rfind(':');
  if (colon != std::string::npos) {
    if (auto type = zyltorm::TypeFromName(std::string_view(argument).substr(colon + 1))) {
      address = argument.substr(0, colon);
      typeOption = type;
    }
  }
  return zyltorm::MakeGate(address, typeOption, blockSize);
}

}  // namespace zylpoll
