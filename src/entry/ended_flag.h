// The library-wide ended flag: set by EndZyl, and never cleared while the
// library stays loaded. The only driver state outside the host's DeviceContext
// besides the port layer's table of open ports. Atomic, since hosts run lines
// on several threads.
#pragma once

namespace zyltorm {

bool DriverEnded();
void EndDriver();

}  // namespace zyltorm
