// Paths a root process may trust: the entry and every folder from "/" down
// to it are owned by root and writable by nobody else (a root-owned sticky
// folder such as /tmp is accepted above the entry, since there only root may
// rename or remove what root made). The walk opens one name at a time with
// O_PATH|O_NOFOLLOW and checks each opened descriptor, so a name swapped
// during the walk is never followed; a symbolic link is followed only when
// root owns it (its folder being trusted already), so /var/run -> /run is
// fine and a link a user made is refused. Thread-safe (no shared state).
#ifndef NWK_SECURE_PATH_H_
#define NWK_SECURE_PATH_H_

#include <string>

namespace nwk {

enum class TrustedKind {
  kFolder,        // a folder nobody but root can write
  kTempFolder,    // the same, or a root-owned sticky folder (/tmp)
  kFile,          // a regular file nobody but root can write
  kSocket,        // a socket root made (its mode is the daemon's choice)
};

// An O_PATH descriptor (close-on-exec) of the trusted entry at path, which
// must be absolute; openat() inside a folder's descriptor reaches its
// entries without looking the path up again. -1 and *why (a sentence naming
// the part that failed) when the entry is missing or not trusted.
int OpenTrustedPath(const std::string& path, TrustedKind kind, std::string* why);

// The same as a yes/no answer.
bool IsTrustedPath(const std::string& path, TrustedKind kind, std::string* why);

// A folder that exists and is trusted, or is missing and the nearest
// existing folder above it is a trusted (not sticky) one, so that only root
// can make it. False and *why otherwise.
bool IsTrustedOrCreatableFolder(const std::string& path, std::string* why);

}  // namespace nwk

#endif  // NWK_SECURE_PATH_H_
