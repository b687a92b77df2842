// The library-wide ended flag: set by EndZyl, cleared by ColdStart. The only
// driver state that lives outside the host's DeviceContext.
#pragma once

namespace zyltorm {

bool DriverEnded();
void SetDriverEnded(bool ended);

}  // namespace zyltorm
