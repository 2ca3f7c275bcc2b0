// POSIX implementation of IFile and IFileSystem.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/platform/file.h"

namespace sarvo {
namespace {

class PosixFile final : public IFile {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override { close(m_fd); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  NtStatus ReadAt(uint64_t offset, void* buf, size_t len,
                  size_t* done) override {
    *done = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (*done < len) {
      ssize_t n = pread(m_fd, p + *done, len - *done,
                        static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      if (n == 0) break;  // end of file
      *done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
  }

  NtStatus WriteAt(uint64_t offset, const void* buf, size_t len,
                   size_t* done) override {
    *done = 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (*done < len) {
      ssize_t n = pwrite(m_fd, p + *done, len - *done,
                         static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      if (n == 0) return STATUS_DISK_FULL;
      *done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
  }

  NtStatus Append(const void* buf, size_t len) override {
    // The descriptor of an appending file has O_APPEND: each write lands at
    // the end even when another process appends too.
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
      ssize_t n = write(m_fd, p + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      if (n == 0) return STATUS_DISK_FULL;
      done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
  }

  NtStatus Flush() override {
    while (fdatasync(m_fd) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  NtStatus GetSize(uint64_t* size) override {
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return StatusFromErrno(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return STATUS_SUCCESS;
  }

 private:
  int m_fd;
};

class PosixFs final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override {
    if (path.empty()) return STATUS_INVALID_PARAMETER;
    int flags = O_CLOEXEC;
    switch (mode) {
      case FileOpenMode::kOpenExisting:
        flags |= O_RDWR;
        break;
      case FileOpenMode::kCreateOrOverwrite:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
      case FileOpenMode::kAppend:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    }
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return StatusFromErrno(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return S_ISDIR(st.st_mode) ? STATUS_FILE_IS_A_DIRECTORY
                                 : STATUS_INVALID_PARAMETER;
    }
    file->reset(new PosixFile(fd));
    return STATUS_SUCCESS;
  }
};

}  // namespace

IFileSystem& PosixFileSystem() {
  static PosixFs fs;
  return fs;
}

}  // namespace sarvo
