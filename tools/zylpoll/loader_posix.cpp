// Loading the driver on POSIX: dlopen of libzyltorm.so, after the host log
// library beside it, so that the driver's reference to err binds to that very
// library (matched by its SONAME) and our sink sees every message.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "loader.h"

namespace zylpoll {
namespace {

constexpr const char *kDriverFile = "libzyltorm.so";
constexpr const char *kHostLogFile = "libmodrak.so";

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

std::string LastLoadError() {
  const char *text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

DriverLibrary::~DriverLibrary() {
  if (driver_ != nullptr) dlclose(driver_);
  if (hostLog_ != nullptr) dlclose(hostLog_);
}

bool DriverLibrary::Load(const std::string &where, std::string *error) {
  path = IsFolder(where) ? where + "/" + kDriverFile : where;
  const std::string hostLogPath = FolderOf(path) + "/" + kHostLogFile;
  hostLog_ = dlopen(hostLogPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (hostLog_ == nullptr) {
    *error = "cannot load the host log library " + hostLogPath + ": " + LastLoadError();
    return false;
  }
  driver_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (driver_ == nullptr) {
    *error = "cannot load the driver " + path + ": " + LastLoadError();
    return false;
  }
  zylMain = reinterpret_cast<ZylMainFunction>(dlsym(driver_, "ZylMain"));
  setSink = reinterpret_cast<SetSinkFunction>(dlsym(hostLog_, "modrak_set_sink"));
  if (zylMain == nullptr || setSink == nullptr) {
    *error = path + " does not export ZylMain, or " + hostLogPath + " lacks modrak_set_sink";
    return false;
  }
  return true;
}

std::string DefaultDriverFolder() {
  // Installed, the driver has a folder of its own below the prefix's lib
  // folder; in the build tree it sits in lib/ beside bin/.
  std::string folder = ProgramFolder() + "/" ZYL_DRIVER_DIR_FROM_BIN;
  if (access((folder + "/" + kDriverFile).c_str(), F_OK) != 0) folder = ProgramFolder() + "/../lib";
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
}

std::string SiblingProgram(const std::string &name) { return ProgramFolder() + "/" + name; }

}  // namespace zylpoll
