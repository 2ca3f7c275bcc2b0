#include "driver/platform/volume_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  // O_NONBLOCK: no wait for a medium, and whatever sits at the path (a
  // FIFO, say) is not waited on either before it is found not to be a disk.
  const int fd = open(device.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISBLK(st.st_mode)) {
    error = ENOTBLK;
  } else if (Retry([fd] { return fsync(fd); }) != 0) {
    error = errno;
  }
  close(fd);
  return error;
}

}  // namespace sarvo
