// What the host API needs of the operating system: loading libraries and
// finding the running program. One implementation per platform
// (system_posix.cpp, system_win32.cpp).
#pragma once

#include <string>

namespace zyltorm::system {

extern const char *const kDriverFile;   // libzyltorm.so, ZYLTORM.dll
extern const char *const kHostLogFile;  // libmodrak.so, MODRAK.dll
extern const char kSeparator;           // between a folder and a file name

// A handle, or null with the system's reason in *error.
void *OpenLibrary(const std::string &path, std::string *error);
void *FindSymbol(void *library, const char *name);
void CloseLibrary(void *library);

std::string FolderOf(const std::string &path);
std::string ProgramFolder();
bool IsFolder(const std::string &path);
bool IsFile(const std::string &path);

// Held while the process-wide table of loaded drivers is read or changed
// (the MinGW build has no std::mutex).
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

}  // namespace zyltorm::system
