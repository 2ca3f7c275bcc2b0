// A request's file system over the image file its client passed.
#include "driver/daemon/passed_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sarvo {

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
  // appending, which would move every write to the end): a FIFO or a
  // device passed instead is never used.
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      (flags & O_ACCMODE) != O_RDWR || (flags & O_APPEND) != 0) {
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

}  // namespace sarvo
