// Loop device attach and detach with the loop ioctls.
#include "driver/platform/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace sarvo {
namespace {

// Attaches files to free loop devices with one LOOP_CONFIGURE call, detaches them, and reads their
// state back from sysfs. AttachLoopDevice opens the file and hands its descriptor to
// AttachLoopDeviceFd, which asks the control device for a free index, opens that node and
// configures it. This class closes the descriptors on each return path; the attachment outlives
// them because the kernel holds its own reference to the file. Detaching may finish only at the
// last close, so LoopDetachRequested tells a pending detach from a device still in use.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

bool LoopDevicesAvailable() {
  return geteuid() == 0 && access("/dev/loop-control", R_OK | W_OK) == 0;
}

NtStatus AttachLoopDevice(const std::string& path, const LoopAttachOptions& options,
                          std::string* device) {
  Fd file(open(path.c_str(), (options.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (file.get() < 0) return StatusFromErrno(errno);
  return AttachLoopDeviceFd(file.get(), path, options, device);
}

NtStatus AttachLoopDeviceFd(int file_fd, const std::string& path,
                            const LoopAttachOptions& options, std::string* device) {
  if (file_fd < 0) return STATUS_INVALID_PARAMETER;
  Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) return StatusFromErrno(errno);
  // Another process may take the free device first: try a few times.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The index is only a suggestion and reserves nothing, so another process may configure the
    // same device before the ioctl below.
    int index = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (index < 0) return StatusFromErrno(errno);
    std::string name = "/dev/loop" + std::to_string(index);
    Fd loop(open(name.c_str(), (options.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (loop.get() < 0) {
      // The node of a newly added device can appear a little after its index is handed out, so
      // this waits 10 ms and asks again, at most 16 times.
      if (errno == ENOENT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return StatusFromErrno(errno);
    }
    loop_config config;
    std::memset(&config, 0, sizeof(config));
    config.fd = static_cast<uint32_t>(file_fd);
    config.block_size = options.block_size;
    config.info.lo_offset = options.offset;
    config.info.lo_sizelimit = options.size_limit;
    config.info.lo_flags = (options.read_only ? LO_FLAGS_READ_ONLY : 0) |
                           (options.direct_io ? LO_FLAGS_DIRECT_IO : 0) |
                           (options.partscan ? LO_FLAGS_PARTSCAN : 0);
    // Copies at most LO_NAME_SIZE - 1 bytes; the memset above leaves the last byte zero, so a
    // longer path is cut but still terminated.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), path.c_str(),
                 LO_NAME_SIZE - 1);
    if (ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
      *device = name;
      return STATUS_SUCCESS;
    }
    // Lost the race for this index: the next round asks for another one.
    if (errno == EBUSY) continue;
    if (errno == EINVAL && options.direct_io) {
      // The backing file system does not take direct I/O.
      config.info.lo_flags &= ~LO_FLAGS_DIRECT_IO;
      if (ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
        *device = name;
        return STATUS_SUCCESS;
      }
    }
    return StatusFromErrno(errno);
  }
  return STATUS_DEVICE_BUSY;
}

NtStatus DetachLoopDevice(const std::string& device) {
  Fd loop(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (loop.get() < 0) return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
  // ENXIO means no file is attached, which is the state the caller wanted.
  if (ioctl(loop.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
    return StatusFromErrno(errno);
  }
  return STATUS_SUCCESS;
}

std::string LoopBackingFile(const std::string& device) {
  const size_t slash = device.rfind('/');
  std::string name = device.substr(slash == std::string::npos ? 0 : slash + 1);
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string path;
  std::getline(in, path);
  return path;
}

}  // namespace sarvo

namespace sarvo {

bool LoopDetachRequested(const std::string& device) {
  if (LoopBackingFile(device).empty()) return true;
  const size_t slash = device.rfind('/');
  // Without a slash, npos + 1 wraps to 0 and the whole string is the name. An unreadable attribute
  // leaves value empty, which gives false.
  std::ifstream in("/sys/block/" + device.substr(slash + 1) + "/loop/autoclear");
  std::string value;
  std::getline(in, value);
  return value == "1";
}

}  // namespace sarvo
