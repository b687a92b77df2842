// Messages of the entry layer that the host's log sees.
#pragma once

namespace zyltorm::msg {

// A host that passes no request, context or record gets a result and one of
// these instead of a crash; the name is the operation's.
inline constexpr const char kNoRequest[] = "ZYLTA> ZylMain() no request";
inline constexpr const char kNoContext[] = "ZYLTA> %s() no device context";
inline constexpr const char kNoRecord[] = "ZYLTA> %s() no parameter record";

}  // namespace zyltorm::msg
