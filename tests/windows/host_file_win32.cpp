/*
 * Makes a temporary file that is deleted when its handle closes, passes that HANDLE on as a 32-bit
 * word, and reads its size back through GetFileSizeEx.
 */
#include <windows.h>

#include <cstdint>

#include "host_file.h"

namespace zylhost {

uint32_t OpenHostFile() {
  char folder[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "zyl", 0, path) == 0) return 0;
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return file == INVALID_HANDLE_VALUE ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
}

std::string HostFileState(uint32_t handle) {
  LARGE_INTEGER size{};
  // GetFileSizeEx fails on a closed handle, which is how open=no is told apart from an empty file.
  const bool open = GetFileSizeEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), &size) != 0;
  return "size=" + std::to_string(open ? size.QuadPart : 0) + " open=" + (open ? "yes" : "no");
}

}  // namespace zylhost
