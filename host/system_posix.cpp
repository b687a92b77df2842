// The host API's system part on POSIX: dlopen, /proc/self/exe, and the port
// names of devices under /dev.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "system.h"
#include "zyltorm/host.hpp"

namespace zyltorm {
namespace system {

const char *const kDriverFile = "libzyltorm.so";
const char *const kHostLogFile = "libmodrak.so";
const char kSeparator = '/';

void *OpenLibrary(const std::string &path, std::string *error) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *text = dlerror();
    *error = text != nullptr ? text : "unknown error";
  }
  return library;
}

void *FindSymbol(void *library, const char *name) { return dlsym(library, name); }

void CloseLibrary(void *library) { dlclose(library); }

std::string FolderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  return FolderOf(std::string(path, static_cast<size_t>(length)));
}

bool IsFolder(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

namespace {
std::mutex g_registryMutex;
}  // namespace

RegistryLock::RegistryLock() { g_registryMutex.lock(); }
RegistryLock::~RegistryLock() { g_registryMutex.unlock(); }

}  // namespace system

namespace {

constexpr size_t kPortNameMax = ZYL_PORT_NAME_SIZE - 1;
constexpr const char *kDevPrefix = "/dev/";

std::string WithoutDevPrefix(const std::string &path) {
  const size_t prefix = std::strlen(kDevPrefix);
  return path.compare(0, prefix, kDevPrefix) == 0 ? path.substr(prefix) : path;
}

}  // namespace

std::string DefaultDriverLocation() {
  if (const char *named = std::getenv("ZYLTORM_DRIVER"); named != nullptr && named[0] != '\0') return named;
  // Installed, the driver has a folder of its own, zyltorm/ in the lib folder
  // that holds this library; in the build tree it sits beside this library.
  // Either way any host program that links this library finds it.
  std::vector<std::string> folders;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&DefaultDriverLocation), &self) != 0 && self.dli_fname != nullptr) {
    const std::string libraryFolder = system::FolderOf(self.dli_fname);
    folders = {libraryFolder + "/zyltorm", libraryFolder};
  }
  folders.push_back(system::ProgramFolder() + "/../lib");
  for (const std::string &folder : folders) {
    char resolved[PATH_MAX];
    if (system::IsFile(folder + "/" + system::kDriverFile) && realpath(folder.c_str(), resolved) != nullptr)
      return resolved;
  }
  // None holds it: name the file looked for last, so that the message about
  // it says what is missing rather than a folder.
  return folders.back() + "/" + system::kDriverFile;
}

std::string SiblingProgram(const std::string &name) { return system::ProgramFolder() + "/" + name; }

std::string DevicePathOf(const std::string &driverPortName) {
  return !driverPortName.empty() && driverPortName[0] == '/' ? driverPortName : kDevPrefix + driverPortName;
}

std::string DriverPortName(const std::string &given) {
  if (given.empty()) throw Error("the port name is empty");
  if (given.size() <= kPortNameMax) return given;
  if (given[0] == '/') {
    // A missing device keeps its name, so that the driver's refusal names it.
    char resolved[PATH_MAX];
    const std::string path = realpath(given.c_str(), resolved) != nullptr ? std::string(resolved) : given;
    const std::string relative = WithoutDevPrefix(path);
    if (relative != path && relative.size() <= kPortNameMax && relative[0] != '/') return relative;
    if (path.size() <= kPortNameMax) return path;
  }
  throw Error("port name '" + given + "' is longer than the " + std::to_string(kPortNameMax) +
              " characters the driver takes and is no device under /dev; name the device itself (e.g. ttyUSB0)");
}

}  // namespace zyltorm
