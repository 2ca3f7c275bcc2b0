// CPassedFileSystem: the file system of one request that came with an open
// image file (a descriptor passed with SCM_RIGHTS). The client opened or
// made the file itself, with its own rights and without following a link,
// so the daemon never opens the path at all: opening the image (new or
// existing) gives that file, and the path stays what it was written as, for
// display. Everything else (removing a file made for a failed create, trace
// files) goes to the caller's own file system by path.
#ifndef SARVO_DRIVER_DAEMON_PASSED_FILE_SYSTEM_H_
#define SARVO_DRIVER_DAEMON_PASSED_FILE_SYSTEM_H_

#include <memory>
#include <string>

#include "driver/platform/file.h"

namespace sarvo {

class CPassedFileSystem final : public IFileSystem {
 public:
  // Takes fd. by_path serves what is not the image.
  CPassedFileSystem(int fd, IFileSystem& by_path);
  ~CPassedFileSystem() override;
  CPassedFileSystem(const CPassedFileSystem&) = delete;
  CPassedFileSystem& operator=(const CPassedFileSystem&) = delete;

  // kCreateNew: the passed file when it is empty (one the client just
  // made), else STATUS_OBJECT_NAME_COLLISION (an existing file, which
  // kOpenExisting then gives). kOpenExisting: the passed file. Either way
  // STATUS_ACCESS_DENIED when it is not a regular file open for reading and
  // writing, or is one of the kernel's own file systems (proc, sysfs...).
  // kAppend goes by path.
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override;
  // The passed file's identity, whatever path names.
  NtStatus Identify(const std::string& path, FileIdentity* identity) override;
  NtStatus RemoveIfSame(const std::string& path, const FileIdentity& identity) override;

 private:
  int m_fd;
  IFileSystem& m_by_path;
};

// The file system of a request from a user other than root that came
// without an image file: the daemon opens no path on such a caller's
// behalf, so every open is STATUS_ACCESS_DENIED and no path is looked up
// (a mounted image is then found by the path it was mounted under).
class CNoPathFileSystem final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override;
  NtStatus Identify(const std::string& path, FileIdentity* identity) override;
  NtStatus RemoveIfSame(const std::string& path, const FileIdentity& identity) override;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_PASSED_FILE_SYSTEM_H_
