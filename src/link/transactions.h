// The read and write transactions: poll or write message, reply or ACK, four
// tries 200 ms apart with the input discarded in between, EOT to close.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::link {

int32_t SingleRead(DeviceContext &context, GateRecord &gate);
int32_t BlockRead(DeviceContext &context, GateRecord &gate);
int32_t SingleWrite(DeviceContext &context, GateRecord &gate);
int32_t BlockWrite(DeviceContext &context, GateRecord &gate);

}  // namespace zyltorm::link
