// POSIX implementation of IFile and IFileSystem: regular files only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/platform/file.h"

namespace sarvo {
namespace {

class PosixFile final : public IFile {
 public:
  explicit PosixFile(int fd) : m_fd(fd), m_direct_fd(-1) {}
  ~PosixFile() override {
    close(m_fd);
    if (m_direct_fd >= 0) close(m_direct_fd);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool BypassCache(size_t granularity) override {
    if (m_direct_fd >= 0) return true;
    if (granularity == 0) return false;
    // The alignment direct I/O needs here (Linux 6.1 and later tell).
    struct statx info {};
    if (statx(m_fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0 ||
        (info.stx_mask & STATX_DIOALIGN) == 0 || info.stx_dio_offset_align == 0 ||
        granularity % info.stx_dio_offset_align != 0) {
      return false;
    }
    // A second open file of the same file, with O_DIRECT: the first keeps
    // serving what is not aligned, through the cache (the kernel writes
    // back and drops cached pages around each direct transfer, so both
    // see the same bytes).
    const int flags = fcntl(m_fd, F_GETFL);
    if (flags < 0) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    const int fd = open(self.c_str(), (flags & O_ACCMODE) | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat a {}, b {};
    if (fstat(fd, &a) != 0 || fstat(m_fd, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
      close(fd);
      return false;
    }
    m_direct_fd = fd;
    m_offset_align = info.stx_dio_offset_align;
    m_memory_align = info.stx_dio_mem_align == 0 ? 512 : info.stx_dio_mem_align;
    return true;
  }

  NtStatus ReadAt(uint64_t offset, void* buf, size_t len,
                  size_t* done) override {
    *done = 0;
    if (Direct(offset, len)) return DirectIo(true, offset, buf, len, done);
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
    if (Direct(offset, len)) {
      return DirectIo(false, offset, const_cast<void*>(buf), len, done);
    }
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

  NtStatus SetSize(uint64_t size) override {
    while (ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  NtStatus GetIdentity(FileIdentity* identity) override {
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return StatusFromErrno(errno);
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return STATUS_SUCCESS;
  }

 private:
  bool Direct(uint64_t offset, size_t len) const {
    return m_direct_fd >= 0 && len != 0 && offset % m_offset_align == 0 &&
           len % m_offset_align == 0;
  }

  // A read or write on the direct file; a buffer that is not aligned
  // goes through an aligned copy.
  NtStatus DirectIo(bool read, uint64_t offset, void* buf, size_t len, size_t* done) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    void* bounce = nullptr;
    if (reinterpret_cast<uintptr_t>(buf) % m_memory_align != 0) {
      if (posix_memalign(&bounce, m_memory_align, len) != 0) return STATUS_NO_MEMORY;
      if (!read) std::memcpy(bounce, buf, len);
      p = static_cast<uint8_t*>(bounce);
    }
    NtStatus status = STATUS_SUCCESS;
    while (*done < len) {
      const off_t at = static_cast<off_t>(offset + *done);
      ssize_t n = read ? pread(m_direct_fd, p + *done, len - *done, at)
                       : pwrite(m_direct_fd, p + *done, len - *done, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        status = StatusFromErrno(errno);
        break;
      }
      if (n == 0) {
        if (!read) status = STATUS_DISK_FULL;
        break;  // end of file
      }
      *done += static_cast<size_t>(n);
      if (*done % m_offset_align != 0) {
        // Short of an aligned end (the end of the file, or a write cut
        // short): the rest, if any, goes through the cache.
        size_t more = 0;
        const size_t rest = len - *done;
        if (rest != 0) {
          status = read ? BufferedRead(offset + *done, p + *done, rest, &more)
                        : BufferedWrite(offset + *done, p + *done, rest, &more);
        }
        *done += more;
        break;
      }
    }
    if (bounce != nullptr) {
      if (read) std::memcpy(buf, bounce, *done);
      free(bounce);
    }
    return status;
  }

  NtStatus BufferedRead(uint64_t offset, uint8_t* p, size_t len, size_t* done) {
    *done = 0;
    while (*done < len) {
      ssize_t n = pread(m_fd, p + *done, len - *done, static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      if (n == 0) break;
      *done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
  }

  NtStatus BufferedWrite(uint64_t offset, const uint8_t* p, size_t len, size_t* done) {
    *done = 0;
    while (*done < len) {
      ssize_t n = pwrite(m_fd, p + *done, len - *done, static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      if (n == 0) return STATUS_DISK_FULL;
      *done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
  }

  int m_fd;
  int m_direct_fd;  // O_DIRECT, once BypassCache succeeded
  size_t m_offset_align = 0, m_memory_align = 0;
};

// The user files are opened for: the file-system uid, which a daemon
// serving a client has switched to the client's.
uid_t CurrentFsUid() { return static_cast<uid_t>(syscall(SYS_setfsuid, -1)); }

// What is refused instead of a regular file.
NtStatus NotRegularStatus(mode_t mode) {
  if (S_ISDIR(mode)) return STATUS_FILE_IS_A_DIRECTORY;
  if (S_ISLNK(mode)) return STATUS_ACCESS_DENIED;
  return STATUS_OBJECT_TYPE_MISMATCH;
}

// A failed open with O_CREAT: a missing folder is told apart from the rest.
NtStatus CreateErrnoStatus(int err) {
  if (err == ENOENT) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (err == ELOOP) return STATUS_ACCESS_DENIED;  // the name is a link
  return StatusFromErrno(err);
}

class PosixFs final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override {
    if (path.empty()) return STATUS_INVALID_PARAMETER;
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat before {};
    int fd = -1;
    switch (mode) {
      case FileOpenMode::kOpenExisting:
        // Devices and FIFOs are refused before they are opened at all.
        if (stat(path.c_str(), &before) != 0) return StatusFromErrno(errno);
        if (!S_ISREG(before.st_mode)) return NotRegularStatus(before.st_mode);
        fd = open(path.c_str(), O_RDWR | common);
        if (fd < 0) return StatusFromErrno(errno);
        break;
      case FileOpenMode::kCreateNew:
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | common, 0600);
        if (fd < 0) return CreateErrnoStatus(errno);
        break;
      case FileOpenMode::kAppend:
        if (lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
          return NotRegularStatus(before.st_mode);
        }
        fd = open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | common, 0600);
        if (fd < 0) return CreateErrnoStatus(errno);
        break;
    }
    struct stat st {};
    NtStatus status = STATUS_SUCCESS;
    if (fstat(fd, &st) != 0) {
      status = StatusFromErrno(errno);
    } else if (!S_ISREG(st.st_mode)) {
      status = NotRegularStatus(st.st_mode);
    } else if (mode == FileOpenMode::kOpenExisting &&
               (st.st_dev != before.st_dev || st.st_ino != before.st_ino)) {
      status = STATUS_UNSUCCESSFUL;  // the name changed while it was opened
    } else if (mode == FileOpenMode::kAppend && st.st_uid != CurrentFsUid()) {
      // Someone else's file (one planted in a shared folder) is never
      // written into.
      status = STATUS_ACCESS_DENIED;
    }
    if (status != STATUS_SUCCESS) {
      close(fd);
      return status;
    }
    file->reset(new PosixFile(fd));
    return STATUS_SUCCESS;
  }

  NtStatus Identify(const std::string& path, FileIdentity* identity) override {
    if (path.empty()) return STATUS_INVALID_PARAMETER;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return StatusFromErrno(errno);
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return STATUS_SUCCESS;
  }

  NtStatus RemoveIfSame(const std::string& path,
                        const FileIdentity& identity) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return StatusFromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_dev != identity.device ||
        st.st_ino != identity.inode) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    return unlink(path.c_str()) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
  }
};

}  // namespace

IFileSystem& PosixFileSystem() {
  static PosixFs fs;
  return fs;
}

}  // namespace sarvo
