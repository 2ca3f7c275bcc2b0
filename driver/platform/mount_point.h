// Where volumes are mounted: <drives root>/<uid>/<L>, the letter's folder
// inside a folder of the volume's owner. The per-user folder is root's with
// mode 0750 and an access list giving only its user (and root) entry, so
// nobody else can list or open what is mounted in it whatever the file
// system's own permissions say; only root can make or change anything in
// it or in the drives root, so no link or rename of another user can steer
// a mount. Where the file system of the drives root has no access lists,
// the per-user folder's group is the user's primary group instead (private
// on systems that give each user a group of their own).
//
// Every program that names a letter's mount point (daemon, plug-in,
// sarvoctl, the page's "open" actions, tests) goes through these functions.
#ifndef SARVO_DRIVER_PLATFORM_MOUNT_POINT_H_
#define SARVO_DRIVER_PLATFORM_MOUNT_POINT_H_

#include <string>
#include <vector>

#include "driver/platform/volume_owner.h"

namespace sarvo {

// <drives root>/<uid>.
std::string OwnerFolder(const std::string& drives_root, uint32_t uid);
// <drives root>/<uid>/<L>.
std::string OwnedMountPoint(const std::string& drives_root, uint32_t uid, char16_t letter);

// The letter's mount point among the per-user folders: the one with a file
// system mounted on it, else the first <uid>/<L> folder there is; "" when
// there is none (the letter is not mounted anywhere under the drives root).
// Needs the right to enter the per-user folders (root). Thread-safe.
std::string FindMountPoint(const std::string& drives_root, char16_t letter);
// FindMountPoint, else the mount point the owner would get.
std::string LetterMountPoint(const std::string& drives_root, char16_t letter,
                             const VolumeOwner& owner);

// Makes the owner's folder (or puts its owner, mode and access list right
// when it is there) and the letter's folder in it; *path gets the mount
// point. 0, or the errno of what failed (EEXIST when something that is not
// a folder of root's is in the way).
int MakeMountPoint(const std::string& drives_root, const VolumeOwner& owner, char16_t letter,
                   std::string* path);

// Removes every unmounted <uid>/<L> folder of the letter, then per-user
// folders that are left empty. Returns what was removed.
std::vector<std::string> RemoveMountPoints(const std::string& drives_root, char16_t letter);
// The same for every letter, and the <L> folders of the drives root itself
// that earlier versions mounted on: what a daemon that died left behind.
std::vector<std::string> RemoveAllMountPoints(const std::string& drives_root);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_MOUNT_POINT_H_
