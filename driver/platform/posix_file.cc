// POSIX implementation of IFile and IFileSystem: regular files only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "driver/platform/file.h"

namespace sarvo {
namespace {

// Owns the descriptor and closes it once, which is why copying is deleted. ReadAt and WriteAt pass
// their own offset to the kernel and neither use nor move the descriptor's file position.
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
    // pread may return fewer bytes than asked, so the loop goes on from *done. After an error
    // *done still tells how much arrived before it.
    while (*done < len) {
      ssize_t n = pread(m_fd, p + *done, len - *done,
                        static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      // A short read at the end of the file counts as success, so callers must look at *done. With
      // a 100-byte file, offset 60 and len 100, the first pread gives 40, the next 0, and *done
      // stays 40.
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
      // Without this a write that makes no progress would loop forever.
      if (n == 0) return STATUS_DISK_FULL;
      *done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
  }

  // Writing part of a page that is not cached makes the kernel read the rest of it first. This
  // asks for those reads ahead of the write. It is only a hint: results of posix_fadvise are
  // ignored and no data changes.
  void WillWrite(uint64_t offset, size_t len) override {
    static const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (len == 0) return;
    const uint64_t end = offset + len;
    const uint64_t head = offset / kPage * kPage;
    // Rounds end up to a page boundary. With 4096-byte pages, offset 5000 and len 10000: end is
    // 15000, head 4096 and tail 16384. Both ends are partial, so the pages at 4096 and 12288 are
    // requested; the one at 8192 is overwritten whole and needs no read.
    const uint64_t tail = (end + kPage - 1) / kPage * kPage;
    const bool partial_head = offset != head, partial_tail = end != tail;
    if (!partial_head && !partial_tail) return;  // whole pages: nothing to read
    // One or two pages are covered by a single call. When head and tail share one page, this also
    // avoids asking for it twice.
    if (tail - head <= 2 * kPage) {
      posix_fadvise(m_fd, static_cast<off_t>(head), static_cast<off_t>(tail - head),
                    POSIX_FADV_WILLNEED);
    } else {
      if (partial_head) {
        posix_fadvise(m_fd, static_cast<off_t>(head), static_cast<off_t>(kPage),
                      POSIX_FADV_WILLNEED);
      }
      if (partial_tail) {
        posix_fadvise(m_fd, static_cast<off_t>(tail - kPage), static_cast<off_t>(kPage),
                      POSIX_FADV_WILLNEED);
      }
    }
  }

  NtStatus Append(const void* buf, size_t len) override {
    // The descriptor of an appending file has O_APPEND: each write lands at
    // the end even when another process appends too.
    const auto* p = static_cast<const uint8_t*>(buf);
    // This count stays local: after a failure part of buf may already be in the file, and the
    // caller is not told how much.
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

  // fdatasync writes the data and the metadata needed to read it back, such as a changed size, but
  // may leave out timestamps.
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

  // Growing the file adds a range that reads as zeros; shrinking it discards what lies past the
  // new end.
  NtStatus SetSize(uint64_t size) override {
    while (ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  // The range reads as zeros afterwards and its whole blocks go back to the file system. KEEP_SIZE
  // leaves the file's length as it was, even when the hole reaches the end.
  NtStatus PunchHole(uint64_t offset, uint64_t len) override {
    while (fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(offset), static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  // Allocates blocks without changing existing data. With KEEP_SIZE the range may lie past the end
  // and GetSize still returns the old length.
  NtStatus Reserve(uint64_t offset, uint64_t len) override {
    while (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  NtStatus GetSpace(uint64_t* allocated, uint64_t* host_free) override {
    struct stat st {};
    struct statvfs vfs {};
    // st_blocks counts 512-byte units whatever the file system's block size, so a file with holes
    // can report less than its length. f_bavail leaves out blocks reserved for privileged users.
    if (fstat(m_fd, &st) != 0 || fstatvfs(m_fd, &vfs) != 0) return StatusFromErrno(errno);
    *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    *host_free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return STATUS_SUCCESS;
  }

  NtStatus GetIdentity(FileIdentity* identity) override {
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return StatusFromErrno(errno);
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return STATUS_SUCCESS;
  }

  // The descriptor stays owned by this object: callers must not close it or use it after the
  // object is gone.
  int NativeFd() const override { return m_fd; }

 private:
  int m_fd;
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

// Holds no state, so one instance can serve all callers. Open checks the name where a file may
// already exist, opens it, then checks the descriptor before handing it over.
class PosixFs final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override {
    if (path.empty()) return STATUS_INVALID_PARAMETER;
    // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the check, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. O_CLOEXEC keeps the descriptor out of
    // programs started later.
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat before {};
    int fd = -1;
    switch (mode) {
      case FileOpenMode::kOpenExisting:
        // Devices, FIFOs and links are refused before they are opened at
        // all; a name swapped for a link since is not followed either
        // (a link planted where an image was named must not make the
        // daemon write whatever it points to).
        if (lstat(path.c_str(), &before) != 0) return StatusFromErrno(errno);
        if (!S_ISREG(before.st_mode)) return NotRegularStatus(before.st_mode);
        // O_NOFOLLOW covers only the last part of the path; links among the folders before it are
        // still followed.
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | common);
        if (fd < 0) return errno == ELOOP ? STATUS_ACCESS_DENIED : StatusFromErrno(errno);
        break;
      case FileOpenMode::kCreateNew:
        // O_EXCL already refuses any existing name, a link among them.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | common, 0600);
        if (fd < 0) return CreateErrnoStatus(errno);
        break;
      case FileOpenMode::kAppend:
        // A failing lstat is passed over here, since a missing file is simply created; other
        // errors show up again at the open.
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
    // fstat describes what was really opened, whatever the name points to by now. Comparing device
    // and inode with the earlier lstat shows whether both saw the same file.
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
    // No PosixFile owns fd yet, so a refusal has to close it here. *file is left untouched on
    // every failure.
    if (status != STATUS_SUCCESS) {
      close(fd);
      return status;
    }
    file->reset(new PosixFile(fd));
    return STATUS_SUCCESS;
  }

  // stat follows links, unlike the lstat in Open and RemoveIfSame: a link gives the identity of
  // the file it leads to.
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
    // Because lstat does not follow links, a link to the right file is refused rather than
    // removed.
    if (!S_ISREG(st.st_mode) || st.st_dev != identity.device ||
        st.st_ino != identity.inode) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    return unlink(path.c_str()) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
  }
};

}  // namespace

// The new object takes over fd and will close it. None of Open's checks are made here.
std::unique_ptr<IFile> MakePosixFile(int fd) { return std::make_unique<PosixFile>(fd); }

IFileSystem& PosixFileSystem() {
  static PosixFs fs;
  return fs;
}

}  // namespace sarvo
