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

class IFile {
 public:
  virtual ~IFile() = default;
  // Reads up to len bytes at offset; *done gets the count (short at the end
  // of the file). Returns 0 or the failure.
  virtual NtStatus ReadAt(uint64_t offset, void* buf, size_t len,
                          size_t* done) = 0;
  // Writes len bytes at offset; *done gets the count. Returns 0 or the
  // failure.
  virtual NtStatus WriteAt(uint64_t offset, const void* buf, size_t len,
                           size_t* done) = 0;
  // Appends len bytes at the current end of the file.
  virtual NtStatus Append(const void* buf, size_t len) = 0;
  // The current end of the file.
  virtual NtStatus GetSize(uint64_t* size) = 0;
  // Puts every write completed so far on stable storage (fdatasync).
  // Returns 0 or the failure; a file that cannot do it says so.
  virtual NtStatus Flush() { return STATUS_NOT_SUPPORTED; }
};

enum class FileOpenMode {
  kOpenExisting,       // read/write, the file must exist
  kCreateOrOverwrite,  // read/write, created or truncated
  kAppend,             // write at the end, created when absent
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  virtual NtStatus Open(const std::string& path, FileOpenMode mode,
                        std::unique_ptr<IFile>* file) = 0;
};

// The real file system (open(2), pread(2), pwrite(2), fstat(2)).
IFileSystem& PosixFileSystem();

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_FILE_H_
