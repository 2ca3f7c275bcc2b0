// Block devices opened through a checked O_PATH descriptor.
#include "driver/platform/block_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sarvo {
namespace {

// The node itself, never opened for I/O, no link followed.
int OpenNode(const std::string& path) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long node = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
  if (node >= 0) return static_cast<int>(node);
  if (errno != ENOSYS && errno != EPERM) return -errno;  // EPERM: a filter refusing it
#endif
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

int OpenBlockDevice(const std::string& path, int flags, dev_t expected, struct stat* st) {
  if (path.empty()) return -ENOENT;
  const int node = OpenNode(path);
  if (node < 0) return node;
  struct stat found {};
  if (fstat(node, &found) != 0) {
    const int error = errno;
    close(node);
    return -error;
  }
  // An O_PATH|O_NOFOLLOW open of a link gives the link itself.
  if (S_ISLNK(found.st_mode)) {
    close(node);
    return -ELOOP;
  }
  if (!S_ISBLK(found.st_mode)) {
    close(node);
    return -ENOTBLK;
  }
  if (expected != kAnyBlockDevice && found.st_rdev != expected) {
    close(node);
    return -ENXIO;
  }
  // Reopened through the checked descriptor: the same node, whatever the
  // name names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(node);
  const int fd = open(self.c_str(), flags | O_CLOEXEC);
  const int error = errno;
  close(node);
  if (fd < 0) return -error;
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != found.st_rdev) {
    close(fd);
    return -ENXIO;
  }
  if (st != nullptr) *st = opened;
  return fd;
}

std::string ResolveDeviceName(const std::string& path) {
  char buf[PATH_MAX];
  return !path.empty() && realpath(path.c_str(), buf) != nullptr ? std::string(buf)
                                                                 : std::string();
}

}  // namespace sarvo
