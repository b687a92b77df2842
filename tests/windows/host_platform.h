// The test host's platform part: a file of the host's own whose handle a
// table puts into a context, and standard input and output that carry bytes
// unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace zylhost {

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
