/*
 * Loads the driver shared library by path, takes ZylMain from it and modrak_set_sink from the log
 * library it pulled in, and gives the host-file and binary-stdio helpers their POSIX forms.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host_library.h"

namespace zylhost {

std::string LoadDriver(const std::string &libDir, DriverLibrary *library) {
  // An empty libDir leaves the bare name, so dlopen searches its usual paths; "lib" gives
  // "lib/libzyltorm.so".
  const std::string prefix = libDir.empty() ? "" : libDir + "/";
  void *driver = dlopen((prefix + "libzyltorm.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (driver == nullptr) return dlerror();
  // The driver brought in the log library; NOLOAD takes that copy, never a second one.
  void *log = dlopen((prefix + "libmodrak.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (log == nullptr) return "libmodrak.so is not the driver's log library: " + std::string(dlerror());
  library->zylMain = reinterpret_cast<ZylMainFunction>(dlsym(driver, "ZylMain"));
  library->setSink = reinterpret_cast<SetSinkFunction>(dlsym(log, "modrak_set_sink"));
  // Both symbols are looked up before either is checked, and the first missing one names the
  // error.
  if (library->zylMain == nullptr) return "no ZylMain in libzyltorm.so";
  if (library->setSink == nullptr) return "no modrak_set_sink in libmodrak.so";
  return "";
}

uint32_t OpenHostFile() {
  char path[] = "/tmp/zyl-host-file-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  unlink(path);
  return static_cast<uint32_t>(fd) + 1;
}

std::string HostFileState(uint32_t handle) {
  struct stat status {};
  const bool open = fstat(static_cast<int>(handle - 1), &status) == 0;
  return "size=" + std::to_string(open ? status.st_size : 0) + " open=" + (open ? "yes" : "no");
}

// POSIX streams do no line-ending translation, so there is nothing to switch.
void UseBinaryStdio() {}

}  // namespace zylhost
