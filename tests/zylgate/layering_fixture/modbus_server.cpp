#include "modbus_server.h"
#include "modbus_frame.h"
#include "store.h"
#include "live_state.h"
