/*
 * Loads ZYLTORM.dll by name, takes ZylMain from it and modrak_set_sink from the MODRAK.dll it
 * imported, and gives the host-file and binary-stdio helpers their Win32 forms; each failure comes
 * back as text carrying GetLastError's code.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "host_library.h"

namespace zylhost {

namespace {

// Gives "LoadLibrary(ZYLTORM.dll) failed, error N"; it has to run straight after the failing call,
// before anything resets the last error.
std::string LastError(const std::string &what) {
  return what + " failed, error " + std::to_string(GetLastError());
}

}  // namespace

std::string LoadDriver(const std::string &libDir, DriverLibrary *library) {
  // An empty libDir leaves the bare name, so LoadLibraryA searches in its usual order, starting in
  // the program's folder.
  const std::string prefix = libDir.empty() ? "" : libDir + "\\";
  HMODULE driver = LoadLibraryA((prefix + "ZYLTORM.dll").c_str());
  if (driver == nullptr) return LastError("LoadLibrary(ZYLTORM.dll)");
  // Loaded as the driver's import: the sink must go into that very module.
  HMODULE log = GetModuleHandleA("MODRAK.dll");
  if (log == nullptr) return LastError("GetModuleHandle(MODRAK.dll)");
  // The cast through void* turns GetProcAddress's FARPROC into the typed function pointer.
  library->zylMain = reinterpret_cast<ZylMainFunction>(reinterpret_cast<void *>(GetProcAddress(driver, "ZylMain")));
  library->setSink =
      reinterpret_cast<SetSinkFunction>(reinterpret_cast<void *>(GetProcAddress(log, "modrak_set_sink")));
  if (library->zylMain == nullptr) return LastError("GetProcAddress(ZylMain)");
  if (library->setSink == nullptr) return LastError("GetProcAddress(modrak_set_sink)");
  return "";
}

uint32_t OpenHostFile() {
  char folder[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "zyl", 0, path) == 0) return 0;
  // Share mode 0 keeps other openers out, and FILE_FLAG_DELETE_ON_CLOSE removes the file once the
  // handle closes.
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return file == INVALID_HANDLE_VALUE ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
}

std::string HostFileState(uint32_t handle) {
  LARGE_INTEGER size{};
  const bool open = GetFileSizeEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), &size) != 0;
  return "size=" + std::to_string(open ? size.QuadPart : 0) + " open=" + (open ? "yes" : "no");
}

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace zylhost
