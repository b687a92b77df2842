// The test host's platform part: loading the driver library and the host log
// library the way the real host does, by name at run time.
#pragma once

#include <string>

#include "zyltorm/driver_interface.h"
#include "zyltorm/hostlog.h"

namespace zylhost {

typedef void(MODRAK_CALL *SetSinkFunction)(modrak_sink sink, void *user);

struct DriverLibrary {
  ZylMainFunction zylMain = nullptr;
  SetSinkFunction setSink = nullptr;  // from the very log library the driver imports
};

// Loads the driver from libDir (empty: where the platform looks first, which on
// Windows is the program's own folder). Returns an error text, empty on success.
std::string LoadDriver(const std::string &libDir, DriverLibrary *library);

// Standard input and output carry bytes unchanged (no CR/LF translation), so
// both platforms print the same text.
void UseBinaryStdio();

}  // namespace zylhost
