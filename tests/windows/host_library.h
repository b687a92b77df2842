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

// A file of the host's own, standing where a context never started holds its
// port handle: the word a host would find there (POSIX: the descriptor plus
// one, as the driver numbers its ports; Windows: the file's HANDLE). The file
// is temporary and lives until the program ends. 0 when it cannot be made.
uint32_t OpenHostFile();
// "size=N open=yes" (or "open=no"): what became of the file.
std::string HostFileState(uint32_t handle);

// Standard input and output carry bytes unchanged (no CR/LF translation), so
// both platforms print the same text.
void UseBinaryStdio();

}  // namespace zylhost
