// FUSE connection numbers of mounts, and ending a connection.
#include "driver/vdisk/disk_file_server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "driver/platform/device_usage.h"

namespace sarvo {

uint32_t FuseConnectionAt(const std::string& path) {
  // Resolved through its folder only: the mount itself answers nothing
  // before its server's INIT.
  const size_t slash = path.rfind('/');
  std::string point = path;
  if (slash != std::string::npos && slash != 0) {
    char resolved[PATH_MAX];
    if (realpath(path.substr(0, slash).c_str(), resolved) != nullptr) {
      point = std::string(resolved) + path.substr(slash);
    }
  }
  uint32_t connection = 0;
  for (const MountInfoEntry& m : ReadMountInfo()) {
    // FUSE mounts have anonymous device numbers, 0:<connection>.
    if (m.mount_point == point && m.major == 0 && m.fs_type.rfind("fuse", 0) == 0) {
      connection = m.minor;
    }
  }
  return connection;
}

void AbortFuseConnection(uint32_t connection) {
  if (connection == 0) return;
  const std::string path = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // gone already
  if (write(fd, "1", 1) != 1) {
    // Ended already.
  }
  close(fd);
}

}  // namespace sarvo
