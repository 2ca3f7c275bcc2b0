// Who owns a volume the daemon or the plug-in mounts: the person who asked
// for it. A non-root client is that person; a root client (the window and
// sarvoctl run as root through pkexec or sudo) acts for the person named in
// its environment (PKEXEC_UID, else SUDO_UID), else for root. The
// environment of a non-root client is never consulted: it is theirs to
// forge.
#ifndef SARVO_DRIVER_PLATFORM_VOLUME_OWNER_H_
#define SARVO_DRIVER_PLATFORM_VOLUME_OWNER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sarvo {

struct VolumeOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const VolumeOwner& o) const { return uid == o.uid && gid == o.gid; }
};

// An account's primary group; false when there is no such account.
using PrimaryGroupFn = std::function<bool(uint32_t uid, uint32_t* gid)>;

// The owner of a request whose sender has the credentials peer_uid and
// peer_gid and (read only when peer_uid is 0) the environment env
// (NAME=value entries, the first of a name counts). A person named by a
// root sender must be a decimal uid of an existing account (primary_group
// gives its group); anything else falls back to root. Pure; thread-safe.
VolumeOwner OwnerOfRequest(uint32_t peer_uid, uint32_t peer_gid,
                           const std::vector<std::string>& env,
                           const PrimaryGroupFn& primary_group);

// The passwd database's answer (getpwuid_r).
bool AccountPrimaryGroup(uint32_t uid, uint32_t* gid);

// The environment a process started with, from /proc/<pid>/environ, read
// only when the process is root's (the folder /proc/<pid> is opened first
// and its owner checked, so a process that took over the number after the
// sender died is not read). False when it is not root's or cannot be read.
bool ReadRootProcessEnvironment(pid_t pid, std::vector<std::string>* env);

// OwnerOfRequest for a socket peer: its environment is read from /proc for
// a root peer only.
VolumeOwner OwnerOfPeer(pid_t pid, uint32_t uid, uint32_t gid);

// The owner this process mounts for (the plug-in and sarvoctl mount plain
// partitions and format volumes themselves): its own environment.
VolumeOwner OwnerOfThisProcess();

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_VOLUME_OWNER_H_
