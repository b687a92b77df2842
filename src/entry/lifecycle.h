// The lifecycle operations: what the driver is, and starting, clearing,
// closing, reopening, reconfiguring and ending the port of one line.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm {

// Fills every field; needs no context, so a host may ask before it has one. 0.
int32_t GetZylInfo(DriverInfo &info);
// 0, or 1 when the port does not open.
int32_t ColdStart(DeviceContext &context, const PortSettings &settings);
// Discards pending input. 0.
int32_t WarmStart(DeviceContext &context);
// 0, or 2 when the port does not close (the handle is then kept).
int32_t CloseCom(DeviceContext &context);
// 0, or 2 when the port does not open; a port still open is not closed first.
int32_t ReOpenCom(DeviceContext &context);
// 0, or 2 when the port does not open.
int32_t ChangeZylParams(DeviceContext &context, const PortChange &change);
// Sets the ended flag and closes the port; CloseCom's result.
int32_t EndZyl(DeviceContext &context);
// EndZyl and CloseCom once the driver has ended: the port of this context is
// still released, quietly, so that a host shutting down several lines leaks
// none of them. A handle that is no port of the driver's is left alone.
void ReleaseEndedLine(DeviceContext &context);

}  // namespace zyltorm
