// Mounting a volume for its owner. File systems without owners of their own
// (FAT, exFAT, NTFS) get the owner's uid and gid and masks that leave
// nobody else anything; POSIX file systems keep the owners they record.
// Either way the mount point lies in the owner's folder (mount_point.h).
#ifndef SARVO_DRIVER_PLATFORM_OWNED_MOUNT_H_
#define SARVO_DRIVER_PLATFORM_OWNED_MOUNT_H_

#include <string>
#include <vector>

#include "driver/platform/volume_owner.h"

namespace sarvo {

// The mount's data string for a file system type: "uid=U,gid=G,fmask=0177,
// dmask=0077" for those without POSIX owners, "" for the others.
std::string OwnerMountOptions(const std::string& fs_type, const VolumeOwner& owner);

// mount(2) of device at mount_point (nosuid, nodev, read-only when asked)
// with OwnerMountOptions. 0, or the errno.
int MountForOwner(const std::string& device, const std::string& mount_point,
                  const std::string& fs_type, bool read_only, const VolumeOwner& owner);

// The extra mkfs arguments that make a new file system the owner's: the
// root folder of a new ext2/3/4 owned by the owner ("-E root_owner=U:G");
// nothing for the others (they get their owner at mount time).
std::vector<std::string> OwnerMkfsArguments(const std::string& fs_type,
                                            const VolumeOwner& owner);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_OWNED_MOUNT_H_
