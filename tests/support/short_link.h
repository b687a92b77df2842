// A symbolic link at a free path of at most 11 characters, as the host's port
// name field holds (the driver opens a name beginning with '/' as a path): a
// port whose name stays while the device behind it changes, as a USB adapter
// pulled and plugged in again. It points at /dev/null until whoever serves the
// device points it elsewhere, and is removed with the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

namespace zyltest {

class ShortLink {
 public:
  ShortLink() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[16];
      std::snprintf(name, sizeof name, "/tmp/zl%04x", static_cast<unsigned>(seed()) & 0xFFFFu);
      if (symlink("/dev/null", name) == 0) path_ = name;
    }
    if (path_.empty()) throw std::runtime_error("no free link path in /tmp");
  }
  ~ShortLink() { unlink(path_.c_str()); }
  ShortLink(const ShortLink &) = delete;
  ShortLink &operator=(const ShortLink &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zyltest
