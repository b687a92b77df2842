#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "host_library.h"

namespace zylhost {

namespace {

std::string LastError(const std::string &what) {
  return what + " failed, error " + std::to_string(GetLastError());
}

}  // namespace

std::string LoadDriver(const std::string &libDir, DriverLibrary *library) {
  const std::string prefix = libDir.empty() ? "" : libDir + "\\";
  HMODULE driver = LoadLibraryA((prefix + "ZYLTORM.dll").c_str());
  if (driver == nullptr) return LastError("LoadLibrary(ZYLTORM.dll)");
  // Loaded as the driver's import: the sink must go into that very module.
  HMODULE log = GetModuleHandleA("MODRAK.dll");
  if (log == nullptr) return LastError("GetModuleHandle(MODRAK.dll)");
  library->zylMain = reinterpret_cast<ZylMainFunction>(reinterpret_cast<void *>(GetProcAddress(driver, "ZylMain")));
  library->setSink =
      reinterpret_cast<SetSinkFunction>(reinterpret_cast<void *>(GetProcAddress(log, "modrak_set_sink")));
  if (library->zylMain == nullptr) return LastError("GetProcAddress(ZylMain)");
  if (library->setSink == nullptr) return LastError("GetProcAddress(modrak_set_sink)");
  return "";
}

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace zylhost
