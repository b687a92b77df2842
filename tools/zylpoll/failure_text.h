// What zylpoll says of a failed sample beyond the host API's plain reasons
// (zyltorm::PlainReason).
#pragma once

namespace zylpoll {

// What a sample says when the port itself has disappeared.
constexpr const char *kDeviceGone = "device gone";

}  // namespace zylpoll
