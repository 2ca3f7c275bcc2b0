// The identity of a control-socket client, and a file system that opens
// paths with that identity (the calling thread's fsuid, fsgid and groups
// are switched for the open), so the daemon never creates, reads or
// overwrites a file the client could not.
#ifndef SARVO_DRIVER_DAEMON_CLIENT_IDENTITY_H_
#define SARVO_DRIVER_DAEMON_CLIENT_IDENTITY_H_

#include <sys/types.h>

#include <vector>

#include "driver/platform/file.h"

namespace sarvo {

struct ClientIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Reads the peer of a connected Unix socket (SO_PEERCRED, SO_PEERGROUPS).
bool ReadPeerIdentity(int fd, ClientIdentity* identity);

// The start time of a process (field 22 of /proc/PID/stat, clock ticks
// after boot); 0 when the process is gone or the file unreadable.
uint64_t ReadProcessStartTime(pid_t pid);

// The start time of the peer that connected as uid, read only while that
// process still runs as uid (real and effective): 0 when it is gone, its
// pid now names another user's process, or it has taken on other rights
// since (a set-user-ID program it executed). Read through one descriptor of
// /proc/PID, so both answers are of the same process.
uint64_t ReadPeerStartTime(pid_t pid, uid_t uid);

// True for root and for members of the allowed group (primary or
// supplementary); allowed_gid < 0 means root only.
bool IsAllowedClient(const ClientIdentity& identity, long allowed_gid);

class CClientFileSystem final : public IFileSystem {
 public:
  explicit CClientFileSystem(ClientIdentity identity);
  // Opens with the client's rights on the calling thread only.
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override;
  NtStatus Identify(const std::string& path, FileIdentity* identity) override;
  NtStatus RemoveIfSame(const std::string& path,
                        const FileIdentity& identity) override;

 private:
  // Runs fn with the client's rights on the calling thread.
  template <class Fn>
  NtStatus AsClient(Fn&& fn);

  ClientIdentity m_identity;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_CLIENT_IDENTITY_H_
