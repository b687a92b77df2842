/*
 * Makes a nameless temporary file and reports its size and open state through its descriptor.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host_file.h"

namespace zylhost {

uint32_t OpenHostFile() {
  char path[] = "/tmp/zyl-host-file-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  // Unlinked at once, so only the open descriptor keeps the file, which goes away when it closes.
  unlink(path);
  return static_cast<uint32_t>(fd) + 1;
}

std::string HostFileState(uint32_t handle) {
  struct stat status {};
  const bool open = fstat(static_cast<int>(handle - 1), &status) == 0;
  return "size=" + std::to_string(open ? status.st_size : 0) + " open=" + (open ? "yes" : "no");
}

}  // namespace zylhost
