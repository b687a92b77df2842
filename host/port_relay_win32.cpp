// Windows opens COM ports only: a terminal server's port is reached there
// through the server's own virtual COM port driver.
#include "port_relay.h"

namespace zyltorm {

const char *const kRemotePortsRefused =
    "remote ports are not relayed on Windows, where the driver opens COM ports only: install the terminal server's "
    "virtual COM port driver and name the COM port it makes";

std::shared_ptr<PortRelay> StartPortRelay(const RemotePort &, const LineSettings &) {
  throw Error(kRemotePortsRefused);
}

}  // namespace zyltorm
