// The test host's platform part for the foreign-handle cases: a file of the
// host's own whose handle stands where a context never started holds its port
// handle, and what became of that file afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace zylhost {

// The word a host would find there (POSIX: the descriptor plus one, as the
// driver numbers its ports; Windows: the file's HANDLE). The file is temporary
// and lives until the program ends. 0 when it cannot be made.
uint32_t OpenHostFile();
// "size=N open=yes" (or "open=no").
std::string HostFileState(uint32_t handle);

}  // namespace zylhost
