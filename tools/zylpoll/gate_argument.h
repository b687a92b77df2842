// A gate as the user names it on the command line: an address, optionally
// followed by ":type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zyltorm/host.hpp"

namespace zylpoll {

// The gate of an argument: the type after a colon, else typeOption, else the
// one its address implies. Throws zyltorm::Error with the reason.
zyltorm::Gate GateOfArgument(const std::string &argument, std::optional<zyltorm::GateType> typeOption,
                             uint32_t blockSize);

}  // namespace zylpoll
