// A request's file system over the image file its client passed.
#include "driver/daemon/passed_file_system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace sarvo {
namespace {

// The kernel's own file systems: their regular files are settings and
// controls, some of which check the writer's rights at each write (the
// daemon's, not the client's who opened them), never images.
bool OnKernelFileSystem(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x65735543:  // fusectl: the FUSE connections' controls
    case 0x62656570:  // configfs
      return true;
    default:
      return false;
  }
}

}  // namespace

CPassedFileSystem::CPassedFileSystem(int fd, IFileSystem& by_path)
    : m_fd(fd), m_by_path(by_path) {}

CPassedFileSystem::~CPassedFileSystem() {
  if (m_fd >= 0) close(m_fd);
}

NtStatus CPassedFileSystem::Open(const std::string& path, FileOpenMode mode,
                                 std::unique_ptr<IFile>* file) {
  if (mode == FileOpenMode::kAppend) return m_by_path.Open(path, mode, file);
  struct stat st {};
  const int flags = fcntl(m_fd, F_GETFL);
  // Only a regular file open for both reading and writing (and not for
  // appending, which would move every write to the end), not one of the
  // kernel's: a FIFO, a device or a control file passed instead is never
  // used.
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      (flags & O_ACCMODE) != O_RDWR || (flags & O_APPEND) != 0 || OnKernelFileSystem(m_fd)) {
    return STATUS_ACCESS_DENIED;
  }
  if (mode == FileOpenMode::kCreateNew && st.st_size != 0) return STATUS_OBJECT_NAME_COLLISION;
  const int copy = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return StatusFromErrno(errno);
  *file = MakePosixFile(copy);
  return STATUS_SUCCESS;
}

NtStatus CPassedFileSystem::Identify(const std::string&, FileIdentity* identity) {
  struct stat st {};
  if (fstat(m_fd, &st) != 0) return StatusFromErrno(errno);
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  return STATUS_SUCCESS;
}

NtStatus CPassedFileSystem::RemoveIfSame(const std::string& path,
                                         const FileIdentity& identity) {
  return m_by_path.RemoveIfSame(path, identity);
}

NtStatus CNoPathFileSystem::Open(const std::string&, FileOpenMode, std::unique_ptr<IFile>* file) {
  file->reset();
  return STATUS_ACCESS_DENIED;
}

NtStatus CNoPathFileSystem::Identify(const std::string&, FileIdentity*) {
  return STATUS_ACCESS_DENIED;
}

NtStatus CNoPathFileSystem::RemoveIfSame(const std::string&, const FileIdentity&) {
  return STATUS_ACCESS_DENIED;
}

}  // namespace sarvo
