// Raw disks and the block-device resolver.
#include "driver/disk/raw_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/disk/emulated_scsi_target.h"
#include "driver/disk/scsi_io.h"
#include "driver/disk/sg_io_transport.h"
#include "driver/platform/block_open.h"
#include "driver/platform/file.h"

namespace sarvo {
namespace {

constexpr size_t kDirectAlign = 4096;

class BlockDeviceFile final : public IFile {
 public:
  BlockDeviceFile(int fd, bool direct) : m_fd(fd), m_direct(direct) {}
  ~BlockDeviceFile() override { close(m_fd); }
  BlockDeviceFile(const BlockDeviceFile&) = delete;
  BlockDeviceFile& operator=(const BlockDeviceFile&) = delete;

  NtStatus ReadAt(uint64_t offset, void* buf, size_t len, size_t* done) override {
    return Io(true, offset, static_cast<uint8_t*>(buf), len, done);
  }
  NtStatus WriteAt(uint64_t offset, const void* buf, size_t len,
                   size_t* done) override {
    NtStatus s = Io(false, offset, static_cast<uint8_t*>(const_cast<void*>(buf)), len, done);
    // Without O_DIRECT the data sits in the page cache; a raw write must
    // reach the disk before it is reported done.
    if (s == STATUS_SUCCESS && !m_direct && fdatasync(m_fd) != 0) {
      return StatusFromErrno(errno);
    }
    return s;
  }
  NtStatus Append(const void*, size_t) override { return STATUS_NOT_SUPPORTED; }
  // Also empties the device's own write cache (the kernel sends it a cache
  // flush), with or without O_DIRECT.
  NtStatus Flush() override {
    while (fdatasync(m_fd) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }
  NtStatus GetSize(uint64_t* size) override {
    if (ioctl(m_fd, BLKGETSIZE64, size) == 0) return STATUS_SUCCESS;
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return StatusFromErrno(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return STATUS_SUCCESS;
  }
  // Opened without O_DIRECT, a write is synced before it is done: that is
  // more than a pwrite, so the descriptor is not offered then.
  int NativeFd() const override { return m_direct ? m_fd : -1; }

 private:
  NtStatus Io(bool read, uint64_t offset, uint8_t* buf, size_t len, size_t* done) {
    *done = 0;
    uint8_t* bounce = nullptr;
    uint8_t* p = buf;
    if (m_direct && reinterpret_cast<uintptr_t>(buf) % kDirectAlign != 0) {
      if (posix_memalign(reinterpret_cast<void**>(&bounce), kDirectAlign, len) != 0) {
        return STATUS_NO_MEMORY;
      }
      if (!read) std::memcpy(bounce, buf, len);
      p = bounce;
    }
    NtStatus status = STATUS_SUCCESS;
    while (*done < len) {
      ssize_t n = read ? pread(m_fd, p + *done, len - *done, static_cast<off_t>(offset + *done))
                       : pwrite(m_fd, p + *done, len - *done, static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        status = StatusFromErrno(errno);
        break;
      }
      if (n == 0) break;
      *done += static_cast<size_t>(n);
    }
    if (bounce != nullptr) {
      if (read) std::memcpy(buf, bounce, *done);
      free(bounce);
    }
    return status;
  }

  int m_fd;
  bool m_direct;
};

class BlockResolver final : public IDiskResolver {
 public:
  NtStatus Resolve(const std::string& path,
                   std::shared_ptr<CRawDisk>* disk) override {
    if (path.empty()) return STATUS_NOT_FOUND;
    // Only block devices are ever opened: opening some other devices has
    // effects of its own, and a link flipped between a look and an open
    // must not make the daemon open a file read-write. The name (perhaps a
    // link, as /dev/disk/by-id/... are) is resolved once; the node it then
    // names is checked before it is opened, through the checked descriptor
    // (block_open.h). The open does not wait for a medium.
    const std::string real = ResolveDeviceName(path);
    if (real.empty()) return STATUS_NOT_FOUND;
    bool direct = true;
    struct stat st {};
    int fd = OpenBlockDevice(real, O_RDWR | O_NONBLOCK | O_DIRECT, kAnyBlockDevice, &st);
    if (fd == -EINVAL) {
      direct = false;
      fd = OpenBlockDevice(real, O_RDWR | O_NONBLOCK, kAnyBlockDevice, &st);
    }
    if (fd < 0) {
      return fd == -EACCES || fd == -EPERM || fd == -EROFS ? StatusFromErrno(-fd)
                                                           : STATUS_NOT_FOUND;
    }
    // Transfers wait as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int block_size = 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKSSZGET, &block_size) != 0 || block_size != 512 ||
        ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes > kScsiMaxBytes) {
      close(fd);
      return STATUS_NOT_SUPPORTED;
    }
    std::unique_ptr<IScsiTransport> transport;
    if (CSgIoTransport::Supports(fd)) {
      transport = std::make_unique<CSgIoTransport>(fd);
    } else {
      transport = std::make_unique<CEmulatedScsiTarget>(MakeBlockDeviceFile(fd, direct));
    }
    *disk = std::make_shared<CRawDisk>(path, static_cast<uint64_t>(st.st_rdev),
                                       std::move(transport));
    return STATUS_SUCCESS;
  }
};

}  // namespace

CRawDisk::CRawDisk(std::string path, uint64_t identity,
                   std::unique_ptr<IScsiTransport> transport)
    : m_path(std::move(path)), m_identity(identity), m_transport(std::move(transport)) {}

IDiskResolver& BlockDeviceResolver() {
  static BlockResolver resolver;
  return resolver;
}

std::unique_ptr<IFile> MakeBlockDeviceFile(int fd, bool direct) {
  return std::make_unique<BlockDeviceFile>(fd, direct);
}

}  // namespace sarvo
