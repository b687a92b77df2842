// Messages of the Bisync link that the host's log sees.
#pragma once

namespace zyltorm::msg {

inline constexpr const char kReceiveBufferFull[] = "ZYLTA> Receive() receive buffer full!!";

}  // namespace zyltorm::msg
