#include "driver/platform/volume_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/platform/block_open.h"

namespace sarvo {
namespace {

// Retries a call interrupted by a signal.
template <typename Call>
int Retry(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int SyncMountedFileSystem(const std::string& mount_point) {
  const int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = Retry([fd] { return syncfs(fd); }) == 0 ? 0 : errno;
  close(fd);
  return error;
}

int SyncBlockDevice(const std::string& device) {
  // Only a block device is opened (checked before, block_open.h), without
  // waiting for a medium.
  const int fd = OpenBlockDevice(device, O_RDONLY | O_NONBLOCK, kAnyBlockDevice);
  if (fd < 0) return -fd;
  const int error = Retry([fd] { return fsync(fd); }) != 0 ? errno : 0;
  close(fd);
  return error;
}

}  // namespace sarvo
