// Loads the driver the way a host does: the library file by path, its one
// export ZylMain, and the sink hook of the host log library that sits beside
// it. One implementation per platform (loader_posix.cpp, loader_win32.cpp).
#pragma once

#include <string>

#include "zyltorm/driver_interface.h"
#include "zyltorm/hostlog.h"

namespace zylpoll {

using SetSinkFunction = void(MODRAK_CALL *)(modrak_sink sink, void *user);

class DriverLibrary {
 public:
  DriverLibrary() = default;
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary &) = delete;
  DriverLibrary &operator=(const DriverLibrary &) = delete;

  // where: the driver library's file, or the folder that holds it. The host
  // log library is taken from the same folder. False with a message.
  bool Load(const std::string &where, std::string *error);

  ZylMainFunction zylMain = nullptr;
  SetSinkFunction setSink = nullptr;
  std::string path;  // of the driver library loaded

 private:
  void *driver_ = nullptr;
  void *hostLog_ = nullptr;
};

// The folder the driver is looked for in when none is named: on POSIX the
// installed driver's folder relative to the program's, else lib/ beside the
// program's bin/ folder (the build tree); on Windows the program's own folder.
std::string DefaultDriverFolder();
// Path of a program that sits beside this one (".exe" added on Windows).
std::string SiblingProgram(const std::string &name);

}  // namespace zylpoll
