// IFile and IFileSystem: the file operations the formats and the trace need
// (positioned I/O, size, append). The daemon uses POSIX files; tests use
// memory files with injected faults.
#ifndef SARVO_DRIVER_PLATFORM_FILE_H_
#define SARVO_DRIVER_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/base/nt_status.h"

namespace sarvo {

// Which file an open file or a path is: the device and inode numbers, so two
// spellings of one file (a link, "..", a hard link) compare equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode;
  }
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

class IFile {
 public:
  virtual ~IFile() = default;
  // Reads up to len bytes at offset; *done gets the count (short at the end
  // of the file). Returns 0 or the failure.
  virtual NtStatus ReadAt(uint64_t offset, void* buf, size_t len,
                          size_t* done) = 0;
  // Cuts or extends the file to size bytes.
  virtual NtStatus SetSize(uint64_t size) {
    (void)size;
    return STATUS_NOT_SUPPORTED;
  }
  // Gives the space of [offset, offset + len) back to the file system;
  // the range reads as zeros and the file's size stays.
  virtual NtStatus PunchHole(uint64_t offset, uint64_t len) {
    (void)offset;
    (void)len;
    return STATUS_NOT_SUPPORTED;
  }
  // Allocates the space of [offset, offset + len) now, the file's size
  // unchanged, so that writes into it cannot run out of space:
  // STATUS_DISK_FULL when the file system has not got it.
  virtual NtStatus Reserve(uint64_t offset, uint64_t len) {
    (void)offset;
    (void)len;
    return STATUS_NOT_SUPPORTED;
  }
  // Bytes the file takes on its file system, and what that file system
  // has free for this user.
  virtual NtStatus GetSpace(uint64_t* allocated, uint64_t* host_free) {
    (void)allocated;
    (void)host_free;
    return STATUS_NOT_SUPPORTED;
  }
  // The file's device and inode.
  virtual NtStatus GetIdentity(FileIdentity* identity) {
    (void)identity;
    return STATUS_NOT_SUPPORTED;
  }

  // Writes len bytes at offset; *done gets the count. Returns 0 or the
  // failure.
  virtual NtStatus WriteAt(uint64_t offset, const void* buf, size_t len,
                           size_t* done) = 0;
  // A write of len bytes at offset follows: the pages of the file's cache
  // it covers only in part are read in ahead, without waiting, so writes
  // sent side by side wait for those reads together rather than one after
  // another (a buffered write holds the file while it reads them). A hint:
  // nothing changes in the file.
  virtual void WillWrite(uint64_t offset, size_t len) {
    (void)offset;
    (void)len;
  }
  // Appends len bytes at the current end of the file.
  virtual NtStatus Append(const void* buf, size_t len) = 0;
  // The current end of the file.
  virtual NtStatus GetSize(uint64_t* size) = 0;
  // Puts every write completed so far on stable storage (fdatasync).
  // Returns 0 or the failure; a file that cannot do it says so.
  virtual NtStatus Flush() { return STATUS_NOT_SUPPORTED; }
  // The descriptor ReadAt and WriteAt transfer through with pread and
  // pwrite and nothing else, so the same transfer may be started on it by
  // other means (an io_uring); -1 when there is none (memory files) or
  // when a transfer needs more than that descriptor (a write followed by a
  // sync of its own). It stays open as long as the file.
  virtual int NativeFd() const { return -1; }
};

// Every mode accepts regular files only: anything else (a directory, a
// device, a FIFO) is refused before it is opened for reading or writing, so
// opening has no side effects and never blocks.
enum class FileOpenMode {
  kOpenExisting,  // read/write, the file must exist; a link as the last
                  // component is refused (STATUS_ACCESS_DENIED), never followed
  kCreateNew,     // read/write, a new file; an existing name (even a
                  // dangling link) is STATUS_OBJECT_NAME_COLLISION
  kAppend,        // write at the end, created when absent; never through a
                  // link, and only a file owned by the opening user
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  virtual NtStatus Open(const std::string& path, FileOpenMode mode,
                        std::unique_ptr<IFile>* file) = 0;
  // The identity of the file a path names (links followed).
  virtual NtStatus Identify(const std::string& path, FileIdentity* identity) {
    (void)path;
    (void)identity;
    return STATUS_NOT_SUPPORTED;
  }
  // Removes the name path only while it still names the file identity (a
  // file this caller created and now gives up); anything else stays.
  virtual NtStatus RemoveIfSame(const std::string& path,
                                const FileIdentity& identity) {
    (void)path;
    (void)identity;
    return STATUS_NOT_SUPPORTED;
  }
};

// The real file system (open(2), pread(2), pwrite(2), fstat(2)).
IFileSystem& PosixFileSystem();
// An IFile over an open regular file; takes fd.
std::unique_ptr<IFile> MakePosixFile(int fd);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_FILE_H_
