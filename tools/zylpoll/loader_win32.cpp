// Loading the driver on Windows: LoadLibrary of ZYLTORM.dll by full path,
// after MODRAK.dll from the same folder, so that the driver's import of err is
// bound to the very module whose sink we set.
#include <windows.h>

#include "loader.h"

namespace zylpoll {
namespace {

// The driver's file name, appended to the folder when Load is given a folder rather than a file.
constexpr const char *kDriverFile = "ZYLTORM.dll";
constexpr const char *kHostLogFile = "MODRAK.dll";

// Either separator counts, so paths with forward slashes work too; a bare file name gives "." and
// the separator itself is dropped.
std::string FolderOf(const std::string &path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length of MAX_PATH or more means the path was cut off, so the current folder "." is used
  // instead of a truncated one.
  if (length == 0 || length >= MAX_PATH) return ".";
  return FolderOf(std::string(path, length));
}

bool IsFolder(const std::string &path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string LastLoadError() { return "error " + std::to_string(GetLastError()); }

}  // namespace

DriverLibrary::~DriverLibrary() {
  if (driver_ != nullptr) FreeLibrary(static_cast<HMODULE>(driver_));
  if (hostLog_ != nullptr) FreeLibrary(static_cast<HMODULE>(hostLog_));
}

bool DriverLibrary::Load(const std::string &where, std::string *error) {
  path = IsFolder(where) ? where + "\\" + kDriverFile : where;
  const std::string hostLogPath = FolderOf(path) + "\\" + kHostLogFile;
  // The host log library is loaded first, so that when the driver is loaded its import of err
  // binds to this module, whose sink Load then returns.
  hostLog_ = LoadLibraryA(hostLogPath.c_str());
  if (hostLog_ == nullptr) {
    *error = "cannot load the host log library " + hostLogPath + ": " + LastLoadError();
    return false;
  }
  // LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the driver's own dependencies in the
  // driver's folder, as path is a full path.
  driver_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (driver_ == nullptr) {
    *error = "cannot load the driver " + path + ": " + LastLoadError();
    return false;
  }
  // GetProcAddress returns a FARPROC; the cast goes through void * on the way to the function
  // pointer type.
  zylMain = reinterpret_cast<ZylMainFunction>(
      reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(driver_), "ZylMain")));
  setSink = reinterpret_cast<SetSinkFunction>(
      reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(hostLog_), "modrak_set_sink")));
  // On any failure the handles already loaded stay in driver_ and hostLog_, and the destructor
  // frees them.
  if (zylMain == nullptr || setSink == nullptr) {
    *error = path + " does not export ZylMain, or " + hostLogPath + " lacks modrak_set_sink";
    return false;
  }
  return true;
}

// On Windows the driver is expected beside the program itself.
std::string DefaultDriverFolder() { return ProgramFolder(); }

std::string SiblingProgram(const std::string &name) { return ProgramFolder() + "\\" + name + ".exe"; }

}  // namespace zylpoll
