// Why a sample failed, in the words of a person at the plant rather than the
// driver's step names. The driver's own messages stay for --verbose, --json
// and --csv.
#pragma once

#include <string>
#include <vector>

#include "zyltorm/host.hpp"

namespace zylpoll {

// The plain reason for the driver's messages of one failed operation.
std::string PlainReason(const std::vector<zyltorm::LogMessage> &messages);

// What a sample says when the port itself has disappeared.
constexpr const char *kDeviceGone = "device gone";

}  // namespace zylpoll
