// The host API's system part on Windows: LoadLibrary and the program's folder.
#include <windows.h>

#include <cstdlib>

#include "system.h"
#include "zyltorm/host.hpp"

namespace zyltorm {
namespace system {

// The driver and host-log library file names, and the backslash separator.
const char *const kDriverFile = "ZYLTORM.dll";
const char *const kHostLogFile = "MODRAK.dll";
const char kSeparator = '\\';

void *OpenLibrary(const std::string &path, std::string *error) {
  // The altered search path finds MODRAK.dll beside the driver, whatever the
  // program's folder.
  HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Only the numeric GetLastError code reaches the caller, not its text.
  if (library == nullptr) *error = "error " + std::to_string(GetLastError());
  return reinterpret_cast<void *>(library);
}

void *FindSymbol(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

// Either separator counts. A path without one gives "." and "C:\\a.exe" gives "C:".
std::string FolderOf(const std::string &path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means the name was cut short, so the folder falls back to "." as on
  // failure.
  if (length == 0 || length >= MAX_PATH) return ".";
  return FolderOf(std::string(path, length));
}

bool IsFolder(const std::string &path) {
  // A missing path gives INVALID_FILE_ATTRIBUTES, so both this and IsFile return false for it.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::string &path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {
SRWLOCK g_registryLock{};  // SRWLOCK_INIT, which spells its null pointer as 0
}  // namespace

// SRW locks are not recursive: a thread that takes RegistryLock again while holding it deadlocks.
RegistryLock::RegistryLock() { AcquireSRWLockExclusive(&g_registryLock); }
RegistryLock::~RegistryLock() { ReleaseSRWLockExclusive(&g_registryLock); }

}  // namespace system

std::string DefaultDriverLocation() {
  const char *named = std::getenv("ZYLTORM_DRIVER");
  // ZYLTORM_DRIVER when set and non-empty, otherwise the running program's own folder; no other
  // folder is searched.
  return named != nullptr && named[0] != '\0' ? named : system::ProgramFolder();
}

// The name is given without ".exe", which is added here.
std::string SiblingProgram(const std::string &name) { return system::ProgramFolder() + "\\" + name + ".exe"; }

// A COM port name serves as its device path unchanged.
std::string DevicePathOf(const std::string &driverPortName) { return driverPortName; }

std::string DriverPortName(const std::string &given) {
  // The name and its terminating null must fit ZYL_PORT_NAME_SIZE; longer names are refused, never
  // shortened.
  if (given.empty() || given.size() >= ZYL_PORT_NAME_SIZE)
    throw Error("port name '" + given + "' must have 1 to " + std::to_string(ZYL_PORT_NAME_SIZE - 1) + " characters");
  return given;
}

}  // namespace zyltorm
