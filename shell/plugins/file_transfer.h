// The file plug-in's engine: tree listing, copies, moves and deletes that
// never follow symbolic links. Every item below a root is reached through
// openat with O_NOFOLLOW from the root's folder, so a link inside a tree
// (or one swapped in while the work runs) is copied, moved or removed as a
// link and never leads outside. Files are copied in 1 MiB chunks with a
// progress report after each; a cancel removes the partly written file. A
// file that must not be overwritten is created with O_EXCL; one that may be
// is written to a temporary name beside it and renamed over it at the end,
// so a failed or cancelled copy leaves the old file as it was. A move tries
// rename first and copies then deletes across file systems, the source
// going only after the copy is on disk (fsync).
//
// The system calls whose failures matter go through CFileOps, so tests can
// make a rename cross devices or a write fail halfway.
#ifndef SARVO_SHELL_PLUGINS_FILE_TRANSFER_H_
#define SARVO_SHELL_PLUGINS_FILE_TRANSFER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nwk/com.h"

namespace sarvo::shell {

inline constexpr size_t kCopyChunk = 1u << 20;

// The system calls of the engine; each returns what the call returns and
// leaves errno as the call left it.
class CFileOps {
 public:
  virtual ~CFileOps() = default;
  // renameat2 with RENAME_NOREPLACE unless replace.
  virtual int Rename(int from_dir, const char* from, int to_dir, const char* to, bool replace);
  virtual ssize_t Read(int fd, void* buffer, size_t count);
  virtual ssize_t Write(int fd, const void* data, size_t count);
};

// Told about the bytes done so far; false cancels.
class ITransferProgress {
 public:
  virtual bool OnProgress(uint64_t done, uint64_t total) = 0;

 protected:
  ~ITransferProgress() = default;
};

struct TransferRequest {
  std::string source;       // absolute
  std::string destination;  // the new name (absolute)
  bool move = false;
  bool replace = false;
  // The synchronous members' rules: a destination that is an existing
  // folder receives the source inside it, and missing folders are made.
  bool into_folder = false;
};

// Carries the request out. S_OK; E_ABORT when progress cancelled; an
// HRESULT of the failing call otherwise (HRESULT_FROM_WIN32 of ENOENT for a
// missing source). progress may be null. Thread-safe (no shared state).
nwk::HRESULT RunTransfer(const TransferRequest& request, CFileOps& ops,
                         ITransferProgress* progress);

// Deletes a file, link or whole tree (depth-first, links removed as links,
// failures inside the walk ignored). True when the path did not exist or
// its last step (removing the root) succeeded.
bool DeleteTree(const std::string& path);

// The names a search pattern finds: "folder/pattern" with fnmatch wildcards
// ("*.*" means "*") lists matching entries of folder without "." and "..",
// sorted; a pattern without wildcards names one item (its own name when it
// exists). Empty when nothing matches.
std::vector<std::string> EnumerateNames(const std::string& pattern);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_FILE_TRANSFER_H_
