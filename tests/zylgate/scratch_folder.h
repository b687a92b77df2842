// A folder of a test's own under /tmp, removed with all it holds (a
// database's -wal and -shm files too) when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zylgate {

class ScratchFolder {
 public:
  ScratchFolder() {
    char folder[] = "/tmp/zylgate-test-XXXXXX";
    if (mkdtemp(folder)) path_ = folder;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  // Empty when no folder could be made.
  const std::string &Path() const { return path_; }
  std::string Database() const { return path_ + "/history.db"; }

 private:
  std::string path_;
};

}  // namespace zylgate
